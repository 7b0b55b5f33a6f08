// The hardware module loader finds libraries by the variant properties, really loads them, and
// dlclose of a module's dso really unloads it.
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <link.h>
#include <sys/stat.h>

#include "platform/hardware.h"
#include "tests/support/handset_test.h"

namespace {

class HwModulesTest : public HandsetTest {
protected:
    static std::vector<std::string> loaderRecords() { return vhandset::records("hw_modules"); }
};

TEST_F(HwModulesTest, TheFirstVariantWithALibraryWinsThenDefault) {
    // The default handset has ro.hardware=vexo (no library), ro.product.board=v1 (in vendor).
    const hw_module_t* module = nullptr;
    ASSERT_EQ(hw_get_module("virelkan_test", &module), 0);
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(module->name, "loader test module (v1)");
    EXPECT_NE(module->dso, nullptr);
    dlclose(module->dso);

    ASSERT_EQ(std::remove(vhandset::hostPath("/vendor/lib/hw/virelkan_test.v1.so").c_str()), 0);
    ASSERT_EQ(hw_get_module("virelkan_test", &module), 0);
    EXPECT_STREQ(module->name, "loader test module (default)");
    dlclose(module->dso);

    EXPECT_EQ(loaderRecords(), (std::vector<std::string>{
                                   "testmod v1 loaded", "load /vendor/lib/hw/virelkan_test.v1.so", "testmod v1 unloaded",
                                   "testmod default loaded", "load /system/lib/hw/virelkan_test.default.so",
                                   "testmod default unloaded"}));
}

TEST_F(HwModulesTest, OpenHandsOutADeviceWithTheCommonHeader) {
    const hw_module_t* module = nullptr;
    ASSERT_EQ(hw_get_module("virelkan_test", &module), 0);
    hw_device_t* device = nullptr;
    EXPECT_EQ(module->methods->open(module, "nothing", &device), -EINVAL);
    ASSERT_EQ(module->methods->open(module, "probe", &device), 0);
    EXPECT_EQ(device->tag, HARDWARE_DEVICE_TAG);
    EXPECT_EQ(device->module, module);
    EXPECT_EQ(device->close(device), 0);
    dlclose(module->dso);
    EXPECT_EQ(loaderRecords(), (std::vector<std::string>{"testmod v1 loaded", "load /vendor/lib/hw/virelkan_test.v1.so",
                                                         "testmod v1 open probe", "testmod v1 close",
                                                         "testmod v1 unloaded"}));
}

TEST_F(HwModulesTest, MissingAndBrokenLibrariesAreErrors) {
    const hw_module_t* module = nullptr;
    EXPECT_EQ(hw_get_module("no_such_module", &module), -ENOENT);
    EXPECT_EQ(module, nullptr);

    // A file that is not a library, under the first variant's name: found, and refused.
    ASSERT_TRUE(vhandset::writeFile("/system/lib/hw/virelkan_test.vexo.so", "not an ELF file"));
    EXPECT_EQ(hw_get_module("virelkan_test", &module), -EINVAL);

    // A real library whose record is for another id.
    ASSERT_EQ(std::rename(vhandset::hostPath("/system/lib/hw/virelkan_test.default.so").c_str(),
                          vhandset::hostPath("/system/lib/hw/other.default.so").c_str()),
              0);
    EXPECT_EQ(hw_get_module("other", &module), -EINVAL);
    EXPECT_EQ(module, nullptr);
    auto records = loaderRecords();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0], "load no_such_module: not found");
    EXPECT_EQ(records[1].rfind("load /system/lib/hw/virelkan_test.vexo.so failed: ", 0), 0u) << records[1];
    EXPECT_EQ(records[3], "load /system/lib/hw/other.default.so refused: its module record is for id virelkan_test, "
                          "not other");
    EXPECT_EQ(records[2], "testmod default loaded");
    EXPECT_EQ(records[4], "testmod default unloaded");
}

// The library's executable segment, read from its own headers (the layout differs between the
// 64-bit PC tree and the 32-bit ARM tree), and where its program header is; p_type 0 when none.
struct CodeSegment {
    ElfW(Phdr) header{};
    std::streamoff at = 0;
};
CodeSegment itsCode(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    ElfW(Ehdr) eh{};
    in.read(reinterpret_cast<char*>(&eh), sizeof eh);
    CodeSegment code;
    for (unsigned i = 0; in && i < eh.e_phnum; ++i) {
        code.at = static_cast<std::streamoff>(eh.e_phoff + i * sizeof code.header);
        in.seekg(code.at);
        in.read(reinterpret_cast<char*>(&code.header), sizeof code.header);
        if (code.header.p_type == PT_LOAD && (code.header.p_flags & PF_X)) return code;
    }
    return CodeSegment{};
}

// A library cut short is refused before it is mapped (the loader would fault on the missing
// pages), and so is one cut after its segments (its section headers, written last, are gone);
// a FIFO or an outsized file in its place is refused without waiting or reading it.
TEST_F(HwModulesTest, ALibraryCutShortOrNoFileAtAllIsRefusedUnmapped) {
    namespace fs = std::filesystem;
    const std::string whole = vhandset::hostPath("/vendor/lib/hw/virelkan_test.v1.so");
    const std::string first = vhandset::hostPath("/system/lib/hw/virelkan_test.vexo.so");  // the first variant
    const CodeSegment code = itsCode(whole);
    ASSERT_EQ(code.header.p_type, static_cast<ElfW(Word)>(PT_LOAD));
    const uintmax_t wholeSize = fs::file_size(whole);
    auto cutAt = [&](uintmax_t size) {
        fs::copy_file(whole, first);
        fs::resize_file(first, size);
    };
    // Whole, but its code said to start so near the top of the offsets that offset + size wraps.
    auto codeAtTheTop = [&] {
        fs::copy_file(whole, first);
        ElfW(Phdr) ph = code.header;
        ph.p_offset = static_cast<ElfW(Off)>(0) - ph.p_filesz / 2;
        std::fstream out(first, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(code.at);
        out.write(reinterpret_cast<const char*>(&ph), sizeof ph);
    };
    const struct {
        const char* name;
        std::function<void()> make;
        const char* why;
    } cases[] = {
        {"headers_only", [&] { cutAt(64); }, "not a valid library (its program headers lie past its end)"},
        {"cut_in_its_code", [&] { cutAt(code.header.p_offset + code.header.p_filesz / 2); },
         "not a valid library (a segment lies past its end)"},
        {"its_code_at_the_top", codeAtTheTop, "not a valid library (a segment lies past its end)"},
        {"its_last_byte_gone", [&] { cutAt(wholeSize - 1); },
         "not a valid library (its section headers lie past its end)"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(first.c_str(), 0644), 0); }, "is not a regular file"},
        {"a_gibibyte", [&] { std::ofstream(first).close(); fs::resize_file(first, uintmax_t(1) << 30); },
         "is 1073741824 bytes, more than the"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(first);
        c.make();
        const hw_module_t* module = nullptr;
        EXPECT_EQ(hw_get_module("virelkan_test", &module), -EINVAL);
        EXPECT_EQ(module, nullptr);
        auto records = loaderRecords();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().rfind(std::string("load /system/lib/hw/virelkan_test.vexo.so failed: ") + c.why, 0),
                  0u)
            << records.back();
    }
}

}  // namespace

// A module still loaded when its test's process exits records its unloading then: a handset
// whose root is gone by that time is not made again for the record.
TEST_F(HwModulesTest, ARecordForARemovedHandsetMakesNothing) {
    vhandset::record("hw_modules", "while the handset is there");
    EXPECT_EQ(loaderRecords(), std::vector<std::string>{"while the handset is there"});
    std::filesystem::remove_all(root_);
    vhandset::record("hw_modules", "after it went");
    EXPECT_FALSE(std::filesystem::exists(root_));
}
