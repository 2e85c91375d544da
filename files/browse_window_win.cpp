// The remote file browser's window: class, controls, window procedure and the list view.
#include "files/browse_window.h"

#include <commctrl.h>

#include <utility>

#include "core/text.h"
#include "files/browse.h"
#include "files/pickers.h"

namespace {

// Class name registered once below, passed to CreateWindowExW in create() and read back by
// GetClassNameW in the tests.
constexpr wchar_t kClassName[] = L"TavrelBrowse";

// The function-local static runs the lambda once per process, so common-controls setup and class
// registration happen on the first create() only; a failed registration is not retried, and
// CreateWindowExW then returns null, which create() meets by returning early.
void registerClassOnce() {
    static const bool registered = [] {
        // The list view class has to be initialized before makeControl can create a WC_LISTVIEWW
        // child.
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES};
        InitCommonControlsEx(&controls);
        HINSTANCE module = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        // wndProc is static; it finds its BrowseWindow through GWLP_USERDATA, which WM_NCCREATE
        // fills from the this pointer create() passes as the creation parameter.
        wc.lpfnWndProc = BrowseWindow::wndProc;
        wc.hInstance = module;
        wc.hIcon = LoadIconW(module, MAKEINTRESOURCEW(1));  // none in the program: the system's shows
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // A system colour index plus one is how a class brush names a system colour.
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = kClassName;
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
}

// Both helpers accept a null control, so they do nothing before create() made the controls or
// after WM_NCDESTROY cleared their handles.
void setText(HWND control, const std::string& text) {
    if (control) SetWindowTextW(control, utf8ToWide(text).c_str());
}

void place(HWND control, const BrowseRect& r) {
    if (control) MoveWindow(control, r.left, r.top, r.width, r.height, TRUE);
}

// Controls start at a placeholder 10x10 at the origin until layout() places them; the id travels
// in the HMENU slot, which is how WM_COMMAND and WM_NOTIFY later report it.
HWND makeControl(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int id, DWORD exStyle = 0) {
    return CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
}

}  // namespace

// pickFiles defaults to the system open-files picker owned by the given window; it is a member the
// owner or a test can replace.
BrowseWindow::BrowseWindow(std::wstring name) : pickFiles([](HWND owner) {
      return pickFilesToOpen(owner, utf8ToWide(kBrowsePickerTitle));
  }), peerName(std::move(name)) {}

BrowseWindow::~BrowseWindow() {
    if (hwnd) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);  // no message reaches a half-destroyed object
        DestroyWindow(hwnd);
        hwnd = nullptr;
    }
    // The font goes only after the window and its children are gone, since each child was handed
    // it with WM_SETFONT and does not own it.
    if (font) DeleteObject(font);
}

LRESULT CALLBACK BrowseWindow::wndProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    // WM_NCCREATE carries the creation parameter, so storing it here lets WM_CREATE, the WM_SIZE
    // sent during creation and every later message reach onMessage; anything arriving before it
    // finds no object and goes to DefWindowProcW.
    if (msg == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* self = static_cast<BrowseWindow*>(create->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        if (self) self->hwnd = window;
    }
    auto* self = reinterpret_cast<BrowseWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // WM_NCDESTROY is the window's last message: the object forgets the window and each child
    // handle, so layout(), fillList() and setStatus() then do nothing and the next create() builds
    // a new window.
    if (msg == WM_NCDESTROY && self) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        self->hwnd = nullptr;
        self->list = self->pathLabel = self->upButton = self->receiveButton = self->sendButton = self->status = nullptr;
        return DefWindowProcW(window, msg, wParam, lParam);
    }
    return self ? self->onMessage(msg, wParam, lParam) : DefWindowProcW(window, msg, wParam, lParam);
}

// An existing window is only shown and raised: the listing it kept stays and no new request goes
// out, because WM_CLOSE only hides it.
void BrowseWindow::create() {
    if (hwnd) {
        ShowWindow(hwnd, SW_SHOWNORMAL);
        SetForegroundWindow(hwnd);
        return;
    }
    registerClassOnce();
    // No window exists yet to ask for its DPI, so sizes and the font use the system DPI; the font
    // height is -MulDiv(13, dpi, 72), a 13-point character height in pixels, e.g. 17 at 96 DPI and
    // 26 at 144 DPI.
    const int systemDpi = int(GetDpiForSystem());
    const std::wstring title = utf8ToWide(browseTitle(wideToUtf8(peerName)));
    hwnd = CreateWindowExW(0, kClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           browseScale(680, systemDpi), browseScale(480, systemDpi), nullptr, nullptr,
                           GetModuleHandleW(nullptr), this);
    // On failure no controls or font are made and hwnd stays null, so a later create() tries
    // again.
    if (!hwnd) return;
    font = CreateFontW(-MulDiv(13, systemDpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Malgun Gothic");
    // The WM_SIZE sent while the window was being created reached layout() with null controls,
    // which place() skips; that is why layout() is called once more after they exist.
    list = makeControl(hwnd, WC_LISTVIEWW, L"", LVS_REPORT | LVS_SHOWSELALWAYS, kBrowseListId, WS_EX_CLIENTEDGE);
    ListView_SetExtendedListViewStyle(list, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    pathLabel = makeControl(hwnd, L"STATIC", L"", SS_PATHELLIPSIS | SS_CENTERIMAGE, 0);
    // Nothing to go up from, receive or send into before the first listing.
    upButton = makeControl(hwnd, L"BUTTON", L"위로", BS_PUSHBUTTON | WS_DISABLED, kBrowseUpId);
    receiveButton = makeControl(hwnd, L"BUTTON", L"받기", BS_PUSHBUTTON | WS_DISABLED, kBrowseReceiveId);
    sendButton = makeControl(hwnd, L"BUTTON", L"이 폴더에 보내기…", BS_PUSHBUTTON | WS_DISABLED, kBrowseSendId);
    status = makeControl(hwnd, L"STATIC", utf8ToWide(kBrowseOpeningText).c_str(), 0, 0);

    struct Column {
        const wchar_t* title;
        int width;
        int format;
    };
    // Widths are scaled like the window; the loop's bound of three matches this array and the
    // three cells fillList() writes per row.
    const Column columns[] = {{L"이름", 360, LVCFMT_LEFT}, {L"크기", 90, LVCFMT_RIGHT}, {L"고친 때", 150, LVCFMT_LEFT}};
    for (int i = 0; i < 3; ++i) {
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
        column.fmt = columns[i].format;
        column.cx = browseScale(columns[i].width, systemDpi);
        column.pszText = const_cast<wchar_t*>(columns[i].title);
        column.iSubItem = i;
        ListView_InsertColumn(list, i, &column);
    }
    for (HWND control : {list, pathLabel, upButton, receiveButton, sendButton, status})
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    // Controls get their real places only now; then the window shows before the first request.
    layout();
    ShowWindow(hwnd, SW_SHOWNORMAL);
    // The empty path asks for the starting places, the listing whose own path is empty.
    if (listFolder) listFolder(std::string());
}

// The listing is taken by value and moved in; pathAt(), open() and uploadHere() read this same
// member, so a row index refers to the listing the rows were built from.
void BrowseWindow::applyListing(Json parsed) {
    listing = std::move(parsed);
    fillList();
}

LRESULT BrowseWindow::onMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_SIZE:
            layout();
            return 0;
        // Returning 0 keeps DefWindowProcW from destroying the window on close; only the
        // destructor does that.
        case WM_CLOSE:
            ShowWindow(hwnd, SW_HIDE);  // the window, its listing and its object live on
            return 0;
        case WM_NOTIFY: {
            // The list notifies from this thread. One sent from another thread or program carries a
            // pointer nobody here vouches for (any address, across processes): it is not read.
            if (InSendMessage()) return 0;
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            // Notifications from any other child, or with another id, go on to DefWindowProcW
            // unread.
            if (!header || header->hwndFrom != list || header->idFrom != UINT_PTR(kBrowseListId)) break;
            // A double click off every row carries item -1, which open() drops along with any
            // index past the entries.
            if (header->code == UINT(NM_DBLCLK)) {
                open(reinterpret_cast<const NMITEMACTIVATE*>(lParam)->iItem);
                return 0;
            }
            // Enter opens the first selected row; with none selected ListView_GetNextItem gives
            // -1, which open() ignores.
            if (header->code == UINT(LVN_KEYDOWN) && reinterpret_cast<const NMLVKEYDOWN*>(lParam)->wVKey == VK_RETURN) {
                open(ListView_GetNextItem(list, -1, LVNI_SELECTED));
                return 0;
            }
            break;
        }
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                // Up asks for the listing's parent when it is a string; at a drive root, whose
                // parent is empty, that is the empty path of the starting places.
                case kBrowseUpId: {
                    const Json& parent = listing.get("parent");
                    if (listFolder) listFolder(parent.isString() ? parent.text : std::string());
                    return 0;
                }
                case kBrowseReceiveId:
                    downloadSelection();
                    return 0;
                case kBrowseSendId:
                    uploadHere();
                    return 0;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void BrowseWindow::layout() {
    if (!hwnd) return;
    RECT client{};
    GetClientRect(hwnd, &client);
    // The window's own DPI is used here, which can differ from the system DPI used at creation
    // once the window sits on another monitor.
    const BrowseLayout at = browseLayout(client.right - client.left, client.bottom - client.top, int(GetDpiForWindow(hwnd)));
    place(upButton, at.up);
    place(sendButton, at.send);
    place(receiveButton, at.receive);
    place(pathLabel, at.path);
    place(list, at.list);
    place(status, at.status);
}

void BrowseWindow::fillList() {
    if (!list) return;
    // Up, receive and send are enabled only inside a folder: the starting places have an empty
    // path, so the three stay disabled there.
    const bool inFolder = !browseCurrentPath(listing).empty();
    setText(pathLabel, browsePathLine(listing));
    for (HWND button : {upButton, receiveButton, sendButton}) EnableWindow(button, inFolder);
    // Redraw is held off while every row is replaced, so the list paints once, after the
    // InvalidateRect below.
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    ListView_DeleteAllItems(list);
    const std::vector<BrowseRow> rows = browseRows(listing);
    for (size_t i = 0; i < rows.size(); ++i) {
        std::wstring cells[3] = {utf8ToWide(rows[i].name), utf8ToWide(rows[i].size), utf8ToWide(rows[i].time)};
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        // Rows go in listing order, so a list index is also the entry index pathAt() and open()
        // use; ListView_InsertItem returns the index used, or -1, in which case that row's other
        // cells are skipped.
        item.iItem = int(i);
        item.pszText = cells[0].data();
        const int at = ListView_InsertItem(list, &item);
        if (at < 0) continue;
        for (int column = 1; column < 3; ++column) {
            // Empty cells stay unset, as for a folder's size or an entry without a time.
            if (!cells[column].empty()) ListView_SetItemText(list, at, column, cells[column].data());
        }
    }
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
    setStatus(browseListingStatus(listing));
}

// A negative row gives an empty path; any other row is resolved by browsePathAt against the
// current listing.
std::string BrowseWindow::pathAt(int row) const { return row < 0 ? std::string() : browsePathAt(listing, size_t(row)); }

void BrowseWindow::open(int row) {
    // Drops -1 (no row hit) and any index beyond the listing's entries, whatever the notification
    // carried.
    if (row < 0 || size_t(row) >= browseEntryCount(listing)) return;
    const Json& entry = browseEntry(listing, size_t(row));
    if (browseEntryIsFolder(entry)) {
        setStatus(kBrowseOpeningText);
        if (listFolder) listFolder(pathAt(row));  // the old rows stay until the new listing arrives
        return;
    }
    // A file row is received on its own, as a one-element list.
    if (!download) return;
    download({pathAt(row)});
    setStatus(browseReceivingText(browseEntryName(entry)));
}

// Walks the selection with ListView_GetNextItem, each call starting after the previous row and -1
// ending it, so paths come in row order.
void BrowseWindow::downloadSelection() {
    std::vector<std::string> paths;
    for (int row = ListView_GetNextItem(list, -1, LVNI_SELECTED); row >= 0;
         row = ListView_GetNextItem(list, row, LVNI_SELECTED)) {
        paths.push_back(pathAt(row));
    }
    if (paths.empty()) {
        setStatus(kBrowseNothingSelectedText);
        return;
    }
    if (download) download(paths);
    // The count status is shown even when no download callable is set.
    setStatus(browseReceivingCountText(paths.size()));
}

void BrowseWindow::uploadHere() {
    const std::string folder = browseCurrentPath(listing);  // listings may arrive while the picker is up
    // Nothing happens in the starting places, whose path is empty, or without a picker.
    if (folder.empty() || !pickFiles) return;
    std::vector<std::wstring> chosen;
    {
        // The owner counts the picker's modal loop as its own and defers its deletion until it ends.
        struct Modal {
            // The guard calls enterModal before the picker and leaveModal after it, even if
            // pickFiles throws, so the owner's count comes back to where it was.
            BrowseWindow& self;
            explicit Modal(BrowseWindow& s) : self(s) {
                if (self.enterModal) self.enterModal();
            }
            ~Modal() {
                if (self.leaveModal) self.leaveModal();
            }
        } modal(*this);
        // The picker's loop still dispatches this window's messages; a WM_CLOSE meanwhile only
        // hides it, so hwnd remains valid afterwards.
        chosen = pickFiles(hwnd);
    }
    // A cancelled or empty pick sends nothing and leaves the status as it was.
    if (chosen.empty()) return;
    if (upload) upload(chosen, folder);
    setStatus(browseSendingText(chosen.size(), folder));
}

void BrowseWindow::setStatus(const std::string& text) { setText(status, text); }
