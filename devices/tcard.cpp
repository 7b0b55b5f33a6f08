// The TCard test: the card device below the SD host controller, then a block link to it.
#include "devices/tcard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>

#include "core/dispatcher.h"
#include "core/trace.h"
#include "core/unique_handle.h"
#include "platform/handset_io.h"

char TCARD_DEV_NAME[TCARD_PATH_SIZE];

namespace {

constexpr const char* SYS_DEVICES = "/sys/devices";
constexpr const char* SYS_BLOCK = "/sys/block";
constexpr const char* DEV_LINK_BASE = "../devices";
constexpr const char* PLATFORM_DIR = "/platform";
constexpr const char* MMC_HOST_DIR = "/mmc_host";
constexpr const char* BLOCK_DIR = "/block";
constexpr const char* SDHCI_NAME = "vexo-sdhci.0";
constexpr const char* HOST_MARK = "mmc";
constexpr const char* DISK_MARK = "mmcblk";
constexpr size_t HOST_NAME_MAX_CHARS = 15;
constexpr size_t LINK_NAME_MAX_CHARS = 64;
static_assert(std::char_traits<char>::length(SYS_BLOCK) + 1 + LINK_NAME_MAX_CHARS < TCARD_PATH_SIZE,
              "a block link's path holds the longest link name taken");
constexpr size_t LINK_TARGET_SIZE = 256;

bool beginsWith(const char* name, const char* prefix) {
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}
bool holds(const char* name, const char* part) { return std::strstr(name, part) != nullptr; }

// Appends sep and name to the path in buf only when the whole result fits: a path that does not
// fit is refused, never cut into the name of some other directory.
bool append(char* buf, const char* sep, const char* name) {
    size_t used = std::strlen(buf);
    size_t more = std::strlen(sep) + std::strlen(name);
    if (used + more >= TCARD_PATH_SIZE) {
        LOGD("%s(): path too long, refused: %s%s%s\n", "tcard_get_dev_path", buf, sep, name);
        return false;
    }
    std::snprintf(buf + used, TCARD_PATH_SIZE - used, "%s%s", sep, name);
    return true;
}

// Copies the name of the first entry of dir that matches into found; 1 found, 0 none,
// -1 the directory cannot be opened (logged).
int findEntry(const char* dir, bool (*matches)(const char*, const char*), const char* key,
              char* found, size_t foundSize) {
    UniqueDir d(platform::opendir(dir));
    if (!d) {
        LOGD("%s(): %s open fail\n", "tcard_get_dev_path", dir);
        return -1;
    }
    while (struct dirent* e = readdir(d.get())) {
        if (matches(e->d_name, key)) {
            std::snprintf(found, foundSize, "%s", e->d_name);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int tcard_get_dev_path(char* out) {
    char path[TCARD_PATH_SIZE];
    char name[sizeof(dirent::d_name)];
    std::snprintf(path, sizeof path, "%s", SYS_DEVICES);
    std::snprintf(out, TCARD_PATH_SIZE, "%s", DEV_LINK_BASE);

    int r = findEntry(path, beginsWith, SDHCI_NAME, name, sizeof name);
    if (r < 0) return -1;
    if (r > 0) {
        if (!append(path, "/", name) || !append(out, "/", name)) return -1;
    } else {
        if (!append(path, PLATFORM_DIR, "")) return -1;
        r = findEntry(path, beginsWith, SDHCI_NAME, name, sizeof name);
        if (r < 0) return -1;
        if (r == 0) {
            LOGD("%s(): %s is not found \n", __func__, SDHCI_NAME);
            return -1;
        }
        if (!append(path, "/", name) || !append(out, PLATFORM_DIR, "") || !append(out, "/", name))
            return -1;
    }

    if (!append(path, MMC_HOST_DIR, "")) return -1;
    r = findEntry(path, holds, HOST_MARK, name, sizeof name);
    if (r < 0) return -1;
    if (r == 0) {
        LOGD("%s(): no %s host in %s\n", __func__, HOST_MARK, path);
        return -1;
    }
    if (!append(path, "/", name) || !append(out, MMC_HOST_DIR, "") || !append(out, "/", name)) return -1;
    char host[HOST_NAME_MAX_CHARS + 1];  // the card's name begins with its host's
    size_t hostLen = strnlen(name, HOST_NAME_MAX_CHARS);
    std::memcpy(host, name, hostLen);
    host[hostLen] = '\0';

    bool cardFound = false;
    r = findEntry(path, holds, host, name, sizeof name);
    if (r < 0) return -1;
    if (r > 0) {
        if (!append(path, "/", name) || !append(out, "/", name)) return -1;
        cardFound = true;
    }

    // With no card, the host directory has no "block" entry: this open is the normal end.
    if (!append(path, BLOCK_DIR, "")) return -1;
    r = findEntry(path, holds, DISK_MARK, name, sizeof name);
    if (r < 0) return -1;
    if (r > 0 && (!append(path, "/", name) || !append(out, BLOCK_DIR, "") || !append(out, "/", name)))
        return -1;

    if (cardFound) {
        LOGD("%s(): the tcard dir is %s \n", __func__, out);
        return 0;
    }
    LOGD("%s(): the tcard dir is not found \n", __func__);
    return -1;
}

int tcardOpen() {
    int ret = tcard_get_dev_path(TCARD_DEV_NAME);
    LOGD("%s(): ret %d \n", __func__, ret);
    return ret;
}

int tcardIsPresent() {
    UniqueDir d(platform::opendir(SYS_BLOCK));
    if (!d) {
        int err = errno;
        LOGE("%s(): opendir '%s' fail: %s(%d)\n", __func__, SYS_BLOCK, std::strerror(err), err);
        return -1;
    }
    while (struct dirent* e = readdir(d.get())) {
        if (e->d_name[0] == '.' || e->d_type != DT_LNK) continue;
        // A longer name cut short would name another entry; such an entry is passed over.
        if (std::strlen(e->d_name) > LINK_NAME_MAX_CHARS) {
            LOGD("%s(): link name too long, skipped: %s\n", __func__, e->d_name);
            continue;
        }
        // The precision tells the compiler what the check above ensures: the path always fits.
        char link[TCARD_PATH_SIZE];
        std::snprintf(link, sizeof link, "%s/%.*s", SYS_BLOCK, static_cast<int>(LINK_NAME_MAX_CHARS), e->d_name);
        char target[LINK_TARGET_SIZE];
        ssize_t n = platform::readlink(link, target, sizeof target - 1);
        if (n < 0) {
            int err = errno;
            LOGE("%s(): readlink error: %s(%d)\n", __func__, std::strerror(err), err);
            continue;
        }
        target[n] = '\0';
        LOGD("%s(): link name = %s, real name = %s, TCARD_DEV_NAME=%s\n", __func__, link, target,
             TCARD_DEV_NAME);
        if (std::strstr(target, TCARD_DEV_NAME) != nullptr) {
            LOGD("%s(): TCard is present.\n", __func__);
            return 1;
        }
    }
    return -2;
}

namespace {
void tcardClose() {}  // nothing is held between requests
}  // namespace

int testTCard(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    if (!testPayloadHolds(__func__, dataLen, SUB_CMD_SIZE)) {
        FUN_EXIT();
        return -1;
    }
    LOGI("data[0] = %d\n", data[0]);
    int ret = -1;
    if (tcardOpen() >= 0 && tcardIsPresent() >= 0) ret = 0;
    tcardClose();
    FUN_EXIT();
    return ret;
}
