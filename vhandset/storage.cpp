// The card-slot control of the virtual handset: rebuilds the slot's sysfs tree in the root.
#include "vhandset/storage.h"

#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "vhandset/handset.h"

namespace vhandset {
namespace {

namespace fs = std::filesystem;

// Lays out the card slot as directories under sys/devices and a link under sys/block. setCardSlot
// first clears the old controllers and the links that name them, then builds the new directories,
// and last makes the link with the text from cardSlotLinkTarget.
constexpr const char* kSlotController = "vexo-sdhci.0";

// A prefix match: "vexo-sdhci.0" and "vexo-sdhci.0.auto" both count.
bool isSlotController(const fs::path& entry) {
    return entry.filename().string().compare(0, std::char_traits<char>::length(kSlotController),
                                             kSlotController) == 0;
}

// A directory that does not exist sets ec at once, so the loop body never runs.
void removeControllers(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (isSlotController(it->path())) fs::remove_all(it->path(), ec);
}

}  // namespace

// The default slot gives "../devices/platform/vexo-sdhci.0/mmc_host/mmc1/mmc1:0001/block/mmcblk1";
// without a block directory or disk the path ends at the card.
std::string cardSlotLinkTarget(const CardSlot& slot) {
    std::string target = std::string("../devices") + (slot.underPlatform ? "/platform/" : "/") +
                         slot.controller + "/mmc_host/" + slot.host;
    if (!slot.card.empty()) target += "/" + slot.card;
    if (!slot.card.empty() && slot.blockDir && !slot.disk.empty()) target += "/block/" + slot.disk;
    return target;
}

bool setCardSlot(const CardSlot& slot) {
    std::error_code ec;
    fs::path devices = hostPath("/sys/devices");
    fs::path block = hostPath("/sys/block");
    removeControllers(devices);
    removeControllers(devices / "platform");
    for (auto it = fs::directory_iterator(block, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink()) continue;
        std::string target = fs::read_symlink(it->path(), ec).string();
        // Only the link's text is compared, which still works here although the directories it
        // pointed to have just been removed.
        if (target.find(std::string("/") + kSlotController) != std::string::npos) fs::remove(it->path(), ec);
    }

    fs::path dir = (slot.underPlatform ? devices / "platform" : devices) / slot.controller / "mmc_host" / slot.host;
    if (!slot.card.empty()) {
        dir /= slot.card;
        if (slot.blockDir) {
            dir /= "block";
            if (!slot.disk.empty()) dir /= slot.disk;
        }
    }
    fs::create_directories(dir, ec);
    if (ec) return false;
    fs::create_directories(block, ec);
    if (slot.blockLink && !slot.card.empty()) {
        std::string name = slot.disk.empty() ? "mmcblk1" : slot.disk;
        // symlink fails with EEXIST on a name already taken, such as a link to some other
        // controller, so the old entry goes first.
        fs::remove(block / name, ec);
        if (::symlink(cardSlotLinkTarget(slot).c_str(), (block / name).c_str()) != 0) return false;
    }
    return true;
}

}  // namespace vhandset
