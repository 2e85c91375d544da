// Optional system libraries come from the system folder, never from a folder a user may fill.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/system_library.h"
#include "support/run_tool.h"

namespace {

TEST(SystemLibraries, AFileOfThatNameElsewhereIsNotLoaded) {
    // A library of this build (Wine's own ones load by their inner name, wherever the file lies),
    // placed under a name of its own in a folder the search would otherwise look in.
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    const std::filesystem::path folder =
        std::filesystem::path(temp) / (L"tavrel-planted-" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path planted = folder / L"tavrel_planted.dll";
    std::filesystem::copy_file(testProgramFolder() / L"stand_in_codecs.dll", planted,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(SetDllDirectoryW(folder.c_str()));

    HMODULE plain = LoadLibraryW(L"tavrel_planted.dll");
    EXPECT_NE(plain, nullptr) << "the ordinary search finds it";
    if (plain) FreeLibrary(plain);
    void* system = loadSystemLibrary(L"tavrel_planted.dll");
    EXPECT_EQ(system, nullptr);
    if (system) FreeLibrary(static_cast<HMODULE>(system));

    SetDllDirectoryW(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    // The system's own are found.
    EXPECT_NE(loadSystemLibrary(L"dnsapi.dll"), nullptr);
    EXPECT_NE(loadSystemLibrary(L"shcore.dll"), nullptr);
}

// The names of the DLLs in an exe's import directory, read from its file (empty when it is not one).
std::vector<std::string> importedDllNames(const std::filesystem::path& exe) {
    std::ifstream in(exe, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto at = [&](size_t offset, size_t size) { return offset <= file.size() && size <= file.size() - offset; };
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
    if (!at(0, sizeof dos)) return {};
    std::memcpy(&dos, file.data(), sizeof dos);
    if (dos.e_lfanew < 0 || !at(size_t(dos.e_lfanew), sizeof nt)) return {};
    std::memcpy(&nt, file.data() + dos.e_lfanew, sizeof nt);
    if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return {};
    const size_t sections = size_t(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                            nt.FileHeader.SizeOfOptionalHeader;
    auto fileOffset = [&](DWORD rva) -> size_t {
        for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
            IMAGE_SECTION_HEADER section;
            if (!at(sections + i * sizeof section, sizeof section)) return SIZE_MAX;
            std::memcpy(&section, file.data() + sections + i * sizeof section, sizeof section);
            if (rva >= section.VirtualAddress && rva - section.VirtualAddress < section.SizeOfRawData)
                return section.PointerToRawData + (rva - section.VirtualAddress);
        }
        return SIZE_MAX;
    };
    std::vector<std::string> names;
    size_t descriptor = fileOffset(nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress);
    for (IMAGE_IMPORT_DESCRIPTOR d; at(descriptor, sizeof d); descriptor += sizeof d) {
        std::memcpy(&d, file.data() + descriptor, sizeof d);
        if (d.Name == 0) break;
        const size_t name = fileOffset(d.Name);
        if (!at(name, 1)) return {};
        std::string text(file.data() + name, strnlen(file.data() + name, file.size() - name));
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        names.push_back(text);
    }
    return names;
}

// The loader resolves an exe's imports before its first instruction, searching the exe's own
// folder for any DLL that is not one of the system's known DLLs (which, with their dependents,
// always come from the system folder). The program imports only known DLLs at load; every other
// system DLL it loads later, once it has narrowed the search to the system folder.
TEST(SystemLibraries, TheProgramImportsOnlyTheSystemsKnownDllsAtLoad) {
    // The known DLLs of 64-bit Windows 10 and 11.
    const std::vector<std::string> known = {
        "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll",   "difxapi.dll",
        "gdi32.dll",    "gdiplus.dll", "imagehlp.dll", "imm32.dll",   "kernel32.dll", "msctf.dll",
        "msvcrt.dll",   "normaliz.dll", "nsi.dll",     "ole32.dll",   "oleaut32.dll", "psapi.dll",
        "rpcrt4.dll",   "sechost.dll", "setupapi.dll", "shcore.dll",  "shell32.dll",  "shlwapi.dll",
        "user32.dll",   "wldap32.dll", "ws2_32.dll"};
    const std::vector<std::string> imported = importedDllNames(testProgramFolder() / "tavrel.exe");
    ASSERT_FALSE(imported.empty());
    std::vector<std::string> notKnown;
    for (const std::string& name : imported) {
        if (std::find(known.begin(), known.end(), name) == known.end()) notKnown.push_back(name);
    }
    EXPECT_EQ(notKnown, std::vector<std::string>{});
}

}  // namespace
