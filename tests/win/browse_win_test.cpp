// The remote file browser in this thread: listings applied, rows and controls read back, list
// notifications and buttons sent as the system sends them, callables recorded.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "files/browse.h"
#include "files/browse_window.h"
#include "support/pump_win.h"
#include "support/screenshot.h"

namespace {

// GetWindowTextLengthW may report more than GetWindowTextW copies, so the buffer is sized from it
// plus the terminator and then cut to the count actually copied.
std::wstring textOf(HWND w) {
    const int n = GetWindowTextLengthW(w);
    std::wstring s(size_t(n) + 1, L'\0');
    s.resize(size_t(GetWindowTextW(w, s.data(), n + 1)));
    return s;
}

// Reads one cell through a fixed 512-character buffer; the test's names fit well within it.
std::string cell(HWND list, int row, int column) {
    wchar_t buffer[512] = {};
    ListView_GetItemText(list, row, column, buffer, 512);
    return wideToUtf8(buffer);
}

// The window as it shows once it has painted.
void shoot(HWND window) {
    // RDW_UPDATENOW paints the window and all its children at once; the short pump then handles
    // queued messages before the capture.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    pumpFor(150);
    EXPECT_TRUE(saveScreenshot(window));
}

// A listing as the session's receive thread hands it on.
Json parsed(const std::string& text) {
    // A parse failure is reported together with its text, and the test goes on with whatever j
    // holds.
    Json j;
    EXPECT_TRUE(Json::parse(text, j)) << text;
    return j;
}

// The starting places: an empty path, two folder entries, and their real paths in rootPaths, from
// which a double click on row 1 gets C:\.
const char* const kPlaces =
    R"x({"path":"","entries":[{"name":"홈 (kim)","dir":true},{"name":"드라이브 C:","dir":true}],)x"
    R"x("roots":[{"name":"홈 (kim)","dir":true},{"name":"드라이브 C:","dir":true}],)x"
    R"x("rootPaths":["C:\\Users\\kim","C:\\"]})x";
// A folder with a subfolder, a 1234567-byte file shown as 1.2 MB, an empty file with mtime 0 whose
// time cell stays empty, and a file dated before 1970 whose time cell is empty as well.
const char* const kFolder =
    R"x({"path":"C:\\Users\\kim","parent":"C:\\Users","entries":[)x"
    R"x({"name":"사진","dir":true,"mtime":1700000000},)x"
    R"x({"name":"보고서.txt","dir":false,"size":1234567,"mtime":1700000000},)x"
    R"x({"name":"빈 파일.txt","dir":false,"size":0,"mtime":0},)x"
    R"x({"name":"old.txt","dir":false,"size":5,"mtime":-86400}]})x";
// A drive root whose parent is empty: opening its folder must add no doubled separator, and Up
// from it asks for the starting places.
const char* const kDriveRoot = R"x({"path":"C:\\","parent":"","entries":[{"name":"Users","dir":true,"mtime":1}]})x";

// A browser whose callables are recorded.
struct Rig {
    // Held by unique_ptr so a test can destroy the object, and with it the window, at a chosen
    // point through reset().
    std::unique_ptr<BrowseWindow> browser = std::make_unique<BrowseWindow>(L"사무실 PC");
    std::vector<std::string> listed;
    std::vector<std::vector<std::string>> downloads;
    std::vector<std::pair<std::vector<std::wstring>, std::string>> uploads;

    // The callables are set before create() because create() itself calls listFolder with the
    // empty path; the picker returns nothing until a test replaces it, and the pump lets the new
    // window handle its start-up messages.
    Rig() {
        browser->listFolder = [this](const std::string& path) { listed.push_back(path); };
        browser->download = [this](const std::vector<std::string>& paths) { downloads.push_back(paths); };
        browser->upload = [this](const std::vector<std::wstring>& paths, const std::string& folder) {
            uploads.push_back({paths, folder});
        };
        browser->pickFiles = [](HWND) { return std::vector<std::wstring>(); };
        browser->create();
        pumpFor(50);
    }
    BrowseWindow& b() { return *browser; }
    std::string status() { return wideToUtf8(textOf(b().status)); }
    std::string pathLine() { return wideToUtf8(textOf(b().pathLabel)); }
    // Sends the list's double-click notification from this thread, so InSendMessage is false in
    // onMessage and the notification is read.
    void doubleClick(int row) {
        NMITEMACTIVATE nm{};
        nm.hdr = {b().list, UINT_PTR(kBrowseListId), UINT(NM_DBLCLK)};
        nm.iItem = row;
        SendMessageW(b().hwnd, WM_NOTIFY, kBrowseListId, reinterpret_cast<LPARAM>(&nm));
    }
    void enter() {
        NMLVKEYDOWN nm{};
        nm.hdr = {b().list, UINT_PTR(kBrowseListId), UINT(LVN_KEYDOWN)};
        nm.wVKey = VK_RETURN;
        SendMessageW(b().hwnd, WM_NOTIFY, kBrowseListId, reinterpret_cast<LPARAM>(&nm));
    }
    // Index -1 clears the selection of every row first; then only the given rows are selected.
    void select(std::initializer_list<int> rows) {
        ListView_SetItemState(b().list, -1, 0, LVIS_SELECTED);
        for (int row : rows) ListView_SetItemState(b().list, row, LVIS_SELECTED, LVIS_SELECTED);
    }
    // Sends the click's WM_COMMAND directly; it reaches onMessage even when the button is
    // disabled, since disabling stops only mouse and keyboard input.
    void press(int id) {
        SendMessageW(b().hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(b().hwnd, id)));
    }
};

TEST(BrowseWindowWin, ShowsListingsAsRowsAndAsksForThePlacesFirst) {
    Rig rig;
    wchar_t cls[32] = {};
    GetClassNameW(rig.b().hwnd, cls, 32);
    EXPECT_STREQ(cls, L"TavrelBrowse");
    // The title comes from browseTitle and the peer name given to the constructor.
    EXPECT_EQ(wideToUtf8(textOf(rig.b().hwnd)), "원격 파일 — 사무실 PC");
    // create() asked for the starting places exactly once.
    EXPECT_EQ(rig.listed, std::vector<std::string>{""});
    EXPECT_EQ(rig.status(), "여는 중…");
    for (int id : {kBrowseListId, kBrowseUpId, kBrowseReceiveId, kBrowseSendId}) EXPECT_NE(GetDlgItem(rig.b().hwnd, id), nullptr);

    rig.b().applyListing(parsed(kPlaces));
    EXPECT_EQ(rig.pathLine(), "처음 자리");
    EXPECT_EQ(ListView_GetItemCount(rig.b().list), 2);
    EXPECT_EQ(cell(rig.b().list, 0, 0), "📁 홈 (kim)");
    for (HWND button : {rig.b().upButton, rig.b().receiveButton, rig.b().sendButton}) EXPECT_FALSE(IsWindowEnabled(button));
    // Row 1 of the starting places resolves to the second rootPaths entry.
    rig.doubleClick(1);
    EXPECT_EQ(rig.listed.back(), "C:\\");
    EXPECT_EQ(rig.status(), "여는 중…");
    EXPECT_EQ(ListView_GetItemCount(rig.b().list), 2);  // the old rows stay until the new listing

    rig.b().applyListing(parsed(kFolder));
    EXPECT_EQ(rig.pathLine(), "C:\\Users\\kim");
    for (HWND button : {rig.b().upButton, rig.b().receiveButton, rig.b().sendButton}) EXPECT_TRUE(IsWindowEnabled(button));
    ASSERT_EQ(ListView_GetItemCount(rig.b().list), 4);
    EXPECT_EQ(cell(rig.b().list, 0, 0), "📁 사진");
    EXPECT_EQ(cell(rig.b().list, 0, 1), "");
    EXPECT_EQ(cell(rig.b().list, 1, 0), "보고서.txt");
    EXPECT_EQ(cell(rig.b().list, 1, 1), "1.2 MB");
    EXPECT_EQ(cell(rig.b().list, 2, 1), "0바이트");
    EXPECT_EQ(cell(rig.b().list, 2, 2), "");  // mtime 0
    EXPECT_EQ(cell(rig.b().list, 3, 2), "");  // before 1970: the conversion refuses it
    // 1700000000 seconds is shown in local time, so the day is the 14th or 15th depending on the
    // time zone, and the test matches a pattern instead.
    const std::regex time("2023-11-1[45] [0-9]{2}:[0-9]{2}");
    EXPECT_TRUE(std::regex_match(cell(rig.b().list, 1, 2), time)) << cell(rig.b().list, 1, 2);
    EXPECT_EQ(rig.status(), "4개 · 두 번 눌러 열기, 골라서 '받기' (폴더도 됨)");
    shoot(rig.b().hwnd);

    // A listing with an error shows that error as the status and leaves the list empty.
    rig.b().applyListing(parsed(R"x({"path":"C:\\x","parent":"C:\\","entries":[],"error":"열 수 없습니다 (5)"})x"));
    EXPECT_EQ(rig.status(), "열 수 없습니다 (5)");
    EXPECT_EQ(ListView_GetItemCount(rig.b().list), 0);
}

TEST(BrowseWindowWin, OpensFoldersAndReceivesFiles) {
    Rig rig;
    rig.b().applyListing(parsed(kFolder));
    rig.doubleClick(0);
    EXPECT_EQ(rig.listed.back(), "C:\\Users\\kim\\사진");
    // Both -1 and 9 fail open()'s range check, so only the first request and the subfolder's
    // remain.
    rig.doubleClick(-1);  // no row hit
    rig.doubleClick(9);
    EXPECT_EQ(rig.listed.size(), 2u);

    rig.select({});
    // Enter with no selection becomes open(-1), which does nothing.
    rig.enter();  // nothing selected: nothing happens
    EXPECT_TRUE(rig.downloads.empty());
    rig.select({1});
    rig.enter();
    ASSERT_EQ(rig.downloads.size(), 1u);
    EXPECT_EQ(rig.downloads[0], std::vector<std::string>{"C:\\Users\\kim\\보고서.txt"});
    EXPECT_EQ(rig.status(), "받는 중: 보고서.txt");

    rig.select({});
    rig.press(kBrowseReceiveId);
    EXPECT_EQ(rig.status(), "받을 파일 · 폴더를 고르세요");
    EXPECT_EQ(rig.downloads.size(), 1u);
    // Rows 0 and 2 are a folder and a file; the receive button takes both, in row order.
    rig.select({0, 2});
    rig.press(kBrowseReceiveId);
    ASSERT_EQ(rig.downloads.size(), 2u);
    EXPECT_EQ(rig.downloads[1], (std::vector<std::string>{"C:\\Users\\kim\\사진", "C:\\Users\\kim\\빈 파일.txt"}));
    EXPECT_EQ(rig.status(), "받는 중: 2개 → 다운로드 폴더");

    rig.press(kBrowseUpId);
    EXPECT_EQ(rig.listed.back(), "C:\\Users");
    rig.b().applyListing(parsed(kDriveRoot));
    rig.doubleClick(0);
    EXPECT_EQ(rig.listed.back(), "C:\\Users");  // no doubled separator after the root
    const std::string statusBefore = rig.status();
    rig.press(kBrowseUpId);  // a drive root goes up to the starting places
    EXPECT_EQ(rig.listed.back(), "");
    // Going up leaves the status untouched, unlike opening a folder, which sets the opening text.
    EXPECT_EQ(rig.status(), statusBefore);
    shoot(rig.b().hwnd);
}

TEST(BrowseWindowWin, ClosingHidesAndReopeningShowsTheSameListing) {
    Rig rig;
    rig.b().applyListing(parsed(kFolder));
    shoot(rig.b().hwnd);
    HWND window = rig.b().hwnd;
    // The close goes through onMessage, which only hides the window.
    SendMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_FALSE(IsWindowVisible(window));
    rig.b().create();
    pumpFor(30);
    EXPECT_EQ(rig.b().hwnd, window);
    EXPECT_TRUE(IsWindowVisible(window));
    // create() on the live window only shows it, so no second request.
    EXPECT_EQ(rig.listed.size(), 1u);  // no new request
    EXPECT_EQ(ListView_GetItemCount(rig.b().list), 4);
    EXPECT_EQ(rig.pathLine(), "C:\\Users\\kim");
    // Destroying the object also destroys its window.
    rig.browser.reset();
    EXPECT_FALSE(IsWindow(window));
}

// The list is a child of the window's own thread. A WM_NOTIFY sent from another thread or another
// program carries a pointer the window cannot vouch for (any address at all, across processes):
// neither a double click nor Enter of that kind opens anything.
TEST(BrowseWindowWin, ListNotificationsFromAnotherThreadOpenNothing) {
    // Row 1 is selected, so an Enter sent from the other thread would have had a row to open.
    Rig rig;
    rig.b().applyListing(parsed(kPlaces));
    rig.select({1});
    NMITEMACTIVATE click{};
    click.hdr = {rig.b().list, UINT_PTR(kBrowseListId), UINT(NM_DBLCLK)};
    click.iItem = 1;
    NMLVKEYDOWN enter{};
    enter.hdr = {rig.b().list, UINT_PTR(kBrowseListId), UINT(LVN_KEYDOWN)};
    enter.wVKey = VK_RETURN;
    for (const NMHDR* forged : {&click.hdr, &enter.hdr}) {
        std::atomic<bool> answered{false};
        // From another thread the send is inter-thread, so InSendMessage is true inside onMessage
        // and the pointer is never read; pumpUntil keeps this thread handling messages, which is
        // what lets the send be delivered, and the timeout bounds the wait.
        std::thread other([&] {
            DWORD_PTR result = 0;
            SendMessageTimeoutW(rig.b().hwnd, WM_NOTIFY, kBrowseListId, reinterpret_cast<LPARAM>(forged),
                                SMTO_NORMAL, 10000, &result);
            answered = true;
        });
        EXPECT_TRUE(pumpUntil([&] { return answered.load(); }, 15000));
        other.join();
    }
    // Only the first request, for the starting places, was made.
    EXPECT_EQ(rig.listed, std::vector<std::string>{""});

    // A double click the list itself turns into its notification still opens the row.
    RECT row{};
    // Mouse messages sent to the list from its own thread make the list send its own NM_DBLCLK, a
    // same-thread send that onMessage accepts and opens.
    ASSERT_TRUE(ListView_GetItemRect(rig.b().list, 1, &row, LVIR_LABEL));
    const LPARAM at = MAKELPARAM((row.left + row.right) / 2, (row.top + row.bottom) / 2);
    SendMessageW(rig.b().list, WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(rig.b().list, WM_LBUTTONUP, 0, at);
    SendMessageW(rig.b().list, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
    SendMessageW(rig.b().list, WM_LBUTTONUP, 0, at);
    EXPECT_EQ(rig.listed.back(), "C:\\");
}

// The picker is a modal loop the owner counts; the window stays whole when it is closed meanwhile.
TEST(BrowseWindowWin, SendsPickedFilesIntoTheShownFolder) {
    Rig rig;
    // modal is the count of enterModal minus leaveModal; pickedWhileModal records the count the
    // picker sees while it runs.
    int modal = 0, pickedWhileModal = 0;
    HWND owner = nullptr;
    rig.b().enterModal = [&] { ++modal; };
    rig.b().leaveModal = [&] { --modal; };
    std::vector<std::wstring> chosen = {L"D:\\a.txt", L"D:\\b.txt"};
    // The picker closes the window while it is up; WM_CLOSE only hides, so the upload afterwards
    // still finds the window.
    rig.b().pickFiles = [&](HWND o) {
        owner = o;
        pickedWhileModal += modal;
        SendMessageW(rig.b().hwnd, WM_CLOSE, 0, 0);
        return chosen;
    };
    rig.b().applyListing(parsed(kPlaces));
    // The command arrives although the button is disabled, and uploadHere returns early because
    // the starting places have an empty path; the direct call below ends the same way.
    rig.press(kBrowseSendId);  // disabled there, and nothing to send into anyway
    rig.b().uploadHere();
    EXPECT_EQ(owner, nullptr);

    rig.b().applyListing(parsed(kFolder));
    rig.b().create();
    shoot(rig.b().hwnd);
    rig.press(kBrowseSendId);
    EXPECT_EQ(owner, rig.b().hwnd);
    // A count of 1 inside the picker shows it ran after enterModal, and 0 afterwards shows
    // leaveModal ran.
    EXPECT_EQ(pickedWhileModal, 1);
    EXPECT_EQ(modal, 0);
    EXPECT_TRUE(IsWindow(rig.b().hwnd));
    ASSERT_EQ(rig.uploads.size(), 1u);
    EXPECT_EQ(rig.uploads[0].first, chosen);
    EXPECT_EQ(rig.uploads[0].second, "C:\\Users\\kim");
    EXPECT_EQ(rig.status(), "보내는 중: 2개 → C:\\Users\\kim");

    chosen.clear();  // cancelled: nothing sent, status kept
    rig.press(kBrowseSendId);
    EXPECT_EQ(rig.uploads.size(), 1u);
    EXPECT_EQ(rig.status(), "보내는 중: 2개 → C:\\Users\\kim");
}

}  // namespace
