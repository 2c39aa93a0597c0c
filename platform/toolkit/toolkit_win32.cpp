// Toolkit start-up, the modal dialogs, the message loop and waiting for blocking work, over Windows' own
// facilities: the common Open and Save dialogs, pop-up menus, and dialog boxes made from in-memory
// templates for the question, the error and the one-line input.
#include <windows.h>
// After windows.h, whose types they use.
#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/codec/codepage.h"
#include "platform/toolkit/chinese_font.h"
#include "platform/toolkit/toolkit.h"
#include "platform/toolkit/toolkit_text.h"
#include "platform/toolkit/win_handles.h"

namespace tessaly {
namespace {

// The longest message the error box shows; a service answer can be many megabytes, which no one reads
// in a message box and which would make the box crawl.
constexpr std::size_t kMaxMessageBytes = std::size_t{256} * 1024;
// Longest path the common dialogs may hand back (the wide API's own limit).
constexpr DWORD kMaxPathUnits = 32768;

std::future<std::string>& ChineseFontLookup() {
  static std::future<std::string> lookup;
  return lookup;
}

const std::wstring& ChineseFamily() {
  static std::wstring family;
  static bool looked = false;
  if (!looked) {
    looked = true;
    if (ChineseFontLookup().valid()) {
      family = win::Wide(ChineseFontLookup().get());
    }
  }
  return family;
}

std::vector<std::function<void()>>& ExitList() {
  static std::vector<std::function<void()>> routines;
  return routines;
}

// The folder part of a path ("" when it has none), either separator counting.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::wstring BackslashPath(std::string_view utf8) {
  std::wstring wide = win::Wide(utf8);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide;
}

// A screen-compatible device context with the default GUI font, for measuring.
class MeasuringDc {
 public:
  MeasuringDc() : dc_(CreateCompatibleDC(nullptr)), font_(dc_.Get(), win::GuiFont()) {}
  HDC Get() const { return dc_.Get(); }
  int LineHeight() const {
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc_.Get(), &metrics);
    return metrics.tmHeight + metrics.tmExternalLeading;
  }

 private:
  win::MemoryDc dc_;
  win::Selected font_;
};

// Text for a static or edit control: broken into lines no wider than `width`, with Windows' line breaks.
std::wstring ControlText(const std::string& utf8, int width, int* lines, int* widest) {
  const MeasuringDc measuring;
  const std::string wrapped = WrapText(
      utf8, width, [&](std::string_view character) { return win::TextWidth(measuring.Get(), character); });
  std::string out;
  int count = 1;
  int maxWidth = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = wrapped.find('\n', start);
    const std::string_view line = std::string_view(wrapped).substr(start, end - start);
    maxWidth = std::max(maxWidth, win::TextWidth(measuring.Get(), line));
    out += line;
    if (end == std::string::npos) {
      break;
    }
    out += "\r\n";
    ++count;
    start = end + 1;
  }
  if (lines != nullptr) {
    *lines = count;
  }
  if (widest != nullptr) {
    *widest = maxWidth;
  }
  return win::Wide(out);
}

// One control of a dialog box, placed in pixels.
struct DialogItem {
  WORD kind = 0;  // the system class: 0x80 button, 0x81 edit, 0x82 static
  DWORD style = 0;
  WORD id = 0;
  std::wstring text;
  Bounds place;
  HICON icon = nullptr;  // for an icon static
};

// A modal dialog box: its controls, which has the focus first, and what a press of a button does.
struct ModalBox {
  std::wstring title;
  int width = 0;  // client area, in pixels
  int height = 0;
  std::vector<DialogItem> items;
  WORD focus = 0;
  WORD defaultButton = 0;
  // Called for a button's command before the box closes with that button's id; the box stays when
  // it gives false.
  std::function<bool(HWND box, WORD id)> onButton;
};

constexpr WORD kButtonClass = 0x80;
constexpr WORD kEditClass = 0x81;
constexpr WORD kStaticClass = 0x82;

void Put(std::vector<WORD>& out, const std::wstring& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

void AlignToDword(std::vector<WORD>& out) {
  if (out.size() % 2 != 0) {
    out.push_back(0);
  }
}

void PutDword(std::vector<WORD>& out, DWORD value) {
  out.push_back(LOWORD(value));
  out.push_back(HIWORD(value));
}

// The in-memory template of `box`: every control at zero size, placed in pixels once the box exists.
std::vector<WORD> Template(const ModalBox& box) {
  std::vector<WORD> out;
  PutDword(out, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME);
  PutDword(out, 0);
  out.push_back(static_cast<WORD>(box.items.size()));
  out.insert(out.end(), {0, 0, 0, 0});  // x, y, cx, cy
  out.push_back(0);                     // no menu
  out.push_back(0);                     // the standard dialog class
  Put(out, box.title);
  for (const DialogItem& item : box.items) {
    AlignToDword(out);
    PutDword(out, item.style | WS_CHILD | WS_VISIBLE);
    PutDword(out, 0);
    out.insert(out.end(), {0, 0, 0, 0});
    out.push_back(item.id);
    out.push_back(0xFFFF);
    out.push_back(item.kind);
    Put(out, item.text);
    out.push_back(0);  // no creation data
  }
  return out;
}

INT_PTR CALLBACK DialogProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
  }
  auto* box =
      reinterpret_cast<ModalBox*>(GetWindowLongPtrW(hwnd, DWLP_USER));  // NOLINT(performance-no-int-to-ptr)
  if (box == nullptr) {
    return FALSE;
  }
  switch (message) {
    case WM_INITDIALOG: {
      // Laid out in the table's pixels and measured in the default font; shown at the display's
      // scale, its font with it.
      const int dpi = win::DpiOf(hwnd);
      const auto scaled = [dpi](int pixels) { return ScaledLength(pixels, dpi); };
      RECT frame{0, 0, scaled(box->width), scaled(box->height)};
      AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)));
      const int outerWidth = frame.right - frame.left;
      const int outerHeight = frame.bottom - frame.top;
      // Centred on the window it belongs to, else on the screen.
      RECT over{};
      HWND owner = GetWindow(hwnd, GW_OWNER);
      if (owner == nullptr || GetWindowRect(owner, &over) == 0) {
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &over, 0);
      }
      SetWindowPos(hwnd, nullptr, over.left + (over.right - over.left - outerWidth) / 2,
                   over.top + (over.bottom - over.top - outerHeight) / 2, outerWidth, outerHeight,
                   SWP_NOZORDER);
      for (const DialogItem& item : box->items) {
        HWND control = GetDlgItem(hwnd, item.id);
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(win::GuiFont(scaled(kDefaultFontSize))),
                     FALSE);
        const int left = scaled(item.place.x);
        const int top = scaled(item.place.y);
        SetWindowPos(control, nullptr, left, top, scaled(item.place.x + item.place.width) - left,
                     scaled(item.place.y + item.place.height) - top, SWP_NOZORDER);
        if (item.icon != nullptr) {
          SendMessageW(control, STM_SETICON, reinterpret_cast<WPARAM>(item.icon), 0);
        }
        if (item.kind == kEditClass) {
          // Set again at its real size, so a one-line field shows the text's start, all of it selected.
          SetWindowTextW(control, item.text.c_str());
          SendMessageW(control, EM_SETSEL, 0, (item.style & ES_MULTILINE) != 0 ? 0 : -1);
        }
      }
      if (box->defaultButton != 0) {
        SendMessageW(hwnd, DM_SETDEFID, box->defaultButton, 0);
      }
      if (box->focus != 0) {
        SetFocus(GetDlgItem(hwnd, box->focus));
        return FALSE;  // the focus is set
      }
      return TRUE;
    }
    case WM_COMMAND: {
      const WORD id = LOWORD(wParam);
      if (HIWORD(wParam) != BN_CLICKED || (id != IDOK && id != IDCANCEL && id != IDYES && id != IDNO)) {
        return FALSE;
      }
      if (!box->onButton || box->onButton(hwnd, id)) {
        EndDialog(hwnd, id);
      }
      return TRUE;
    }
    case WM_CLOSE:
      EndDialog(hwnd, IDCANCEL);
      return TRUE;
    default:
      return FALSE;
  }
}

// Shows `box` modally over the program window; the id of the button that closed it (IDCANCEL for
// Escape and the close box).
WORD RunDialog(ModalBox& box) {
  const std::vector<WORD> layout = Template(box);
  const INT_PTR result =
      DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<const DLGTEMPLATE*>(layout.data()),
                              win::DialogOwner(), DialogProcedure, reinterpret_cast<LPARAM>(&box));
  return result <= 0 ? static_cast<WORD>(IDCANCEL) : static_cast<WORD>(result);
}

// The icon, the message beside it and a row of buttons at the bottom right, laid out like the
// system's message box.
struct MessageLayout {
  static constexpr int kIconSize = 36;
  static constexpr int kMargin = 18;
  static constexpr int kTextGap = 14;
  static constexpr int kButtonWidth = 88;
  static constexpr int kButtonHeight = 30;

  int textX = kMargin + kIconSize + kTextGap;
  int textY = kMargin;
  int width = 0;
  int height = 0;
  int buttonY = 0;

  MessageLayout(int textWidth, int textHeight, int buttons) {
    textWidth = std::max(textWidth, buttons * (kButtonWidth + 10));
    textY = kMargin + std::max(0, (kIconSize - textHeight) / 2);
    width = textX + textWidth + kMargin;
    height = kMargin + std::max(textHeight, kIconSize) + 16 + kButtonHeight + 12;
    buttonY = height - 12 - kButtonHeight;
  }
  // The system's icon `icon` at the top left.
  static DialogItem Icon(const wchar_t* icon) {
    return {kStaticClass,
            SS_ICON | SS_CENTERIMAGE,
            101,
            L"",
            {kMargin, kMargin, kIconSize, kIconSize},
            LoadIconW(nullptr, icon)};
  }
  // The button `fromRight` places from the right edge (0: the last one).
  Bounds Button(int fromRight) const {
    return {width - kMargin - kButtonWidth - fromRight * (kButtonWidth + 10), buttonY, kButtonWidth,
            kButtonHeight};
  }
};

// Whether `name` matches `pattern` from these positions on: "*" any run, "?" one character, "{a,b}"
// either alternative; letters in any case.
bool GlobMatches(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) {
    return name.empty();
  }
  const char first = pattern.front();
  if (first == '*') {
    for (std::size_t skip = 0; skip <= name.size(); ++skip) {
      if (GlobMatches(pattern.substr(1), name.substr(skip))) {
        return true;
      }
    }
    return false;
  }
  if (first == '{') {
    const std::size_t close = pattern.find('}');
    if (close == std::string_view::npos) {
      return false;
    }
    const std::string_view rest = pattern.substr(close + 1);
    std::string_view choices = pattern.substr(1, close - 1);
    for (;;) {
      const std::size_t comma = choices.find(',');
      std::string alternative(choices.substr(0, comma));
      if (GlobMatches(alternative + std::string(rest), name)) {
        return true;
      }
      if (comma == std::string_view::npos) {
        return false;
      }
      choices.remove_prefix(comma + 1);
    }
  }
  if (name.empty()) {
    return false;
  }
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  if (first != '?' && lower(first) != lower(name.front())) {
    return false;
  }
  return GlobMatches(pattern.substr(1), name.substr(1));
}

// The common dialogs' filter: "label\0pattern;pattern\0...\0\0".
std::wstring CommonDialogFilter(const Text& filter) {
  std::wstring out;
  for (const FilterEntry& entry : ParseOpenFilter(filter)) {
    std::string patterns;
    for (const Text& pattern : entry.patterns) {
      patterns += (patterns.empty() ? "" : ";") + Cp936ToUtf8(pattern);
    }
    out += win::Wide(Cp936ToUtf8(entry.label));
    out += L'\0';
    out += win::Wide(patterns);
    out += L'\0';
  }
  if (out.empty()) {
    out = std::wstring(L"*.*\0*.*\0", 8);
  }
  out += L'\0';
  return out;
}

}  // namespace

namespace win {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) {
    return {};
  }
  const int length = static_cast<int>(utf8.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(0, units)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), units);
  return wide;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) {
    return {};
  }
  const int length = static_cast<int>(wide.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(std::max(0, bytes)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, utf8.data(), bytes, nullptr, nullptr);
  return utf8;
}

int TextWidth(HDC dc, std::string_view utf8) {
  const std::wstring wide = Wide(utf8);
  SIZE size{};
  GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &size);
  return size.cx;
}

int DpiOf(HWND window) {
  // Asked for by name: Windows 7 and 8 have neither call, and a per-monitor answer only comes from
  // Windows 10.
  using DpiForWindow = UINT(WINAPI*)(HWND);
  using DpiForSystem = UINT(WINAPI*)();
  static const HMODULE user = GetModuleHandleW(L"user32.dll");
  static const auto forWindow =
      reinterpret_cast<DpiForWindow>(reinterpret_cast<void*>(GetProcAddress(user, "GetDpiForWindow")));
  static const auto forSystem =
      reinterpret_cast<DpiForSystem>(reinterpret_cast<void*>(GetProcAddress(user, "GetDpiForSystem")));
  UINT dpi = 0;
  if (window != nullptr && forWindow != nullptr) {
    dpi = forWindow(window);
  }
  if (dpi == 0 && forSystem != nullptr) {
    dpi = forSystem();
  }
  if (dpi == 0) {
    HDC screen = GetDC(nullptr);
    dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSY));
    ReleaseDC(nullptr, screen);
  }
  return dpi > 0 ? static_cast<int>(dpi) : 96;
}

HFONT GuiFont(int pixels) {
  static std::map<int, Font> fonts;
  const int size = pixels > 0 ? pixels : kDefaultFontSize;
  Font& font = fonts[size];
  if (!font) {
    // A negative height asks for the character height, as the control table gives it.
    font.Reset(CreateFontW(-size, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                           DEFAULT_PITCH | FF_DONTCARE, ChineseFamily().c_str()));
  }
  return font.Get();
}

}  // namespace win

void InitToolkit() {
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof(controls);
  controls.dwICC = ICC_STANDARD_CLASSES;
  InitCommonControlsEx(&controls);
  // Looking the face up is quick on Windows, but it runs beside the window's making all the same.
  ChineseFontLookup() = std::async(std::launch::async, ChineseFontFamily);
}

void UseChineseFont() { ChineseFamily(); }

std::string WrapToWidth(const std::string& utf8, int width) {
  const MeasuringDc measuring;
  return WrapText(utf8, width,
                  [&](std::string_view character) { return win::TextWidth(measuring.Get(), character); });
}

void OpenFileDialog::SetFilter(const Text& filter) { filter_ = CompleteOpenFilter(filter); }

bool ChooserPatternMatches(const std::string& pattern, const std::string& name) {
  return GlobMatches(pattern, name);
}

namespace {

// What the open and save dialogs fill alike: the owner, the title, the start folder and the file
// buffer, which starts with `startName`. The dialog points into the strings held here, so this stays
// where it was made.
struct FileDialogFields {
  FileDialogFields(const Text& title, const std::wstring& startName, std::wstring startFolder)
      : caption(win::Wide(Cp936ToUtf8(title))), folder(std::move(startFolder)), file(kMaxPathUnits, L'\0') {
    std::copy_n(startName.begin(), std::min<std::size_t>(startName.size(), kMaxPathUnits - 1), file.begin());
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = win::DialogOwner();
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = kMaxPathUnits;
    dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    dialog.lpstrTitle = caption.c_str();
  }
  FileDialogFields(const FileDialogFields&) = delete;
  FileDialogFields& operator=(const FileDialogFields&) = delete;

  // The file chosen, UTF-8.
  std::string Chosen() const { return win::Utf8(file.c_str()); }

  std::wstring caption;
  std::wstring folder;
  std::wstring file;
  OPENFILENAMEW dialog{};
};

}  // namespace

bool OpenFileDialog::Show(const Text& title, const std::string& startFolder) {
  // The file chosen last, else the start folder.
  FileDialogFields fields(title, BackslashPath(fileName_),
                          BackslashPath(fileName_.empty() ? startFolder : FolderOf(fileName_)));
  const std::wstring filter = CommonDialogFilter(filter_);
  fields.dialog.lpstrFilter = filter.c_str();
  fields.dialog.nFilterIndex = 1;
  // Only an existing file is taken; the working folder stays where it was.
  fields.dialog.Flags =
      OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  if (GetOpenFileNameW(&fields.dialog) == 0) {
    return false;
  }
  fileName_ = fields.Chosen();
  return !fileName_.empty();
}

bool ShowInputDialog(const InputDialogTexts& texts, Text& value) {
  ModalBox box;
  box.title = win::Wide(Cp936ToUtf8(texts.caption));
  box.width = 420;
  box.height = 140;
  constexpr WORD kEditId = 100;
  box.items = {
      {kStaticClass,
       SS_LEFT | SS_NOPREFIX,
       101,
       win::Wide(ToDisplayText(texts.prompt, false)),
       {16, 14, 388, 22}},
      {kEditClass,
       ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP,
       kEditId,
       win::Wide(Cp936ToUtf8(texts.defaultText)),
       {16, 42, 388, 28}},
      {kButtonClass,
       BS_DEFPUSHBUTTON | WS_TABSTOP,
       IDOK,
       win::Wide(Cp936ToUtf8(texts.okLabel)),
       {184, 94, 124, 30}},
      {kButtonClass,
       BS_PUSHBUTTON | WS_TABSTOP,
       IDCANCEL,
       win::Wide(Cp936ToUtf8(texts.cancelLabel)),
       {316, 94, 88, 30}},
  };
  box.focus = kEditId;
  box.defaultButton = IDOK;
  std::wstring typed;
  bool confirmed = false;
  box.onButton = [&](HWND hwnd, WORD id) {
    if (id == IDOK) {
      HWND edit = GetDlgItem(hwnd, kEditId);
      typed.assign(static_cast<std::size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
      typed.resize(
          static_cast<std::size_t>(GetWindowTextW(edit, typed.data(), static_cast<int>(typed.size()))));
      confirmed = true;
    }
    return true;
  };
  RunDialog(box);
  if (!confirmed) {
    return false;
  }
  value = Utf8ToCp936(win::Utf8(typed));
  return true;
}

int ShowPopupMenu(const std::vector<MenuEntry>& entries) {
  if (entries.empty()) {
    return -1;
  }
  const win::Menu menu(CreatePopupMenu());
  if (!menu) {
    return -1;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // An "&" of the text is drawn as it is, not taken as an access key.
    std::wstring label;
    for (const wchar_t c : win::Wide(ToDisplayText(entries[i].label, false))) {
      label += c;
      if (c == L'&') {
        label += L'&';
      }
    }
    AppendMenuW(menu.Get(), MF_STRING | (entries[i].enabled ? 0U : static_cast<UINT>(MF_GRAYED)), i + 1,
                label.c_str());
  }
  POINT pointer{};
  GetCursorPos(&pointer);
  HWND owner = win::DialogOwner();
  // The owner in front, so that a click elsewhere dismisses the menu.
  SetForegroundWindow(owner);
  const auto chosen = static_cast<int>(TrackPopupMenu(
      menu.Get(), TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, pointer.x, pointer.y, 0, owner, nullptr));
  PostMessageW(owner, WM_NULL, 0, 0);
  if (chosen <= 0 || !entries[static_cast<std::size_t>(chosen - 1)].enabled) {
    return -1;
  }
  return chosen - 1;
}

namespace {

// The file type a save offers: the one its suggested name ends in, which names the picture's real
// format.
struct SaveType {
  std::wstring filter;     // the dialog's filter list: label, pattern, then all files
  std::wstring extension;  // without the dot; empty when the name has no picture extension
};

// The extension of the last part of `name`, lower case, without the dot ("" when it has none).
std::string ExtensionOf(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return {};
  }
  std::string extension(last.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return extension;
}

bool IsPictureExtension(std::string_view extension) {
  return extension == "jpg" || extension == "jpeg" || extension == "png" || extension == "gif" ||
         extension == "bmp";
}

SaveType SaveTypeOf(std::string_view suggestedName) {
  const std::string extension = ExtensionOf(suggestedName);
  std::wstring label;
  std::wstring pattern;
  if (extension == "jpg" || extension == "jpeg") {
    label = L"JPEG 图片 (*.jpg;*.jpeg)";
    pattern = L"*.jpg;*.jpeg";
  } else if (extension == "png") {
    label = L"PNG 图片 (*.png)";
    pattern = L"*.png";
  } else if (extension == "gif") {
    label = L"GIF 图片 (*.gif)";
    pattern = L"*.gif";
  } else if (extension == "bmp") {
    label = L"BMP 图片 (*.bmp)";
    pattern = L"*.bmp";
  }
  SaveType type;
  if (!label.empty()) {
    type.filter = label + L'\0' + pattern + L'\0';
    type.extension = win::Wide(extension);
  }
  // The list ends with an empty entry.
  type.filter += std::wstring(L"所有文件 (*.*)") + L'\0' + L"*.*" + L'\0' + L'\0';
  return type;
}

}  // namespace

bool ShowSaveDialog(const Text& title, const std::string& suggestedPath, std::string& chosenPath) {
  const std::string folderPart = FolderOf(suggestedPath);
  FileDialogFields fields(title, win::Wide(suggestedPath.substr(folderPart.size())),
                          BackslashPath(folderPart));
  // A name typed without an extension gets the picture's own, so the file opens as what it is.
  const SaveType type = SaveTypeOf(suggestedPath);
  fields.dialog.lpstrFilter = type.filter.c_str();
  fields.dialog.nFilterIndex = 1;
  fields.dialog.lpstrDefExt = type.extension.empty() ? nullptr : type.extension.c_str();
  // Replacing a file is the caller's question, asked in the program's own words.
  fields.dialog.Flags =
      OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_NOREADONLYRETURN;
  if (GetSaveFileNameW(&fields.dialog) == 0) {
    return false;
  }
  chosenPath = fields.Chosen();
  // A dot inside a typed name ("v1.2 merged") counts as an extension to the dialog, which then adds
  // none; a name that does not end in a picture extension gets the picture's own.
  if (!chosenPath.empty() && !type.extension.empty() && !IsPictureExtension(ExtensionOf(chosenPath))) {
    chosenPath += "." + win::Utf8(type.extension);
  }
  return !chosenPath.empty();
}

bool ShowQuestionBox(const Text& caption, const Text& message, const Text& yesLabel, const Text& noLabel) {
  constexpr int kMaxTextWidth = 440;
  int lines = 1;
  int widest = 0;
  const std::wstring text = ControlText(ToDisplayText(message, true), kMaxTextWidth, &lines, &widest);
  const int textHeight = std::min(lines * MeasuringDc().LineHeight(), 320);
  const MessageLayout layout(widest + 4, textHeight, 2);
  ModalBox box;
  box.title = win::Wide(Cp936ToUtf8(caption));
  box.width = layout.width;
  box.height = layout.height;
  box.items = {
      MessageLayout::Icon(IDI_QUESTION),
      {kStaticClass,
       SS_LEFT | SS_NOPREFIX,
       102,
       text,
       {layout.textX, layout.textY, layout.width - layout.textX - MessageLayout::kMargin, textHeight}},
      {kButtonClass, BS_PUSHBUTTON | WS_TABSTOP, IDYES, win::Wide(Cp936ToUtf8(yesLabel)), layout.Button(1)},
      // Replacing is the choice that loses something, so it is never the default.
      {kButtonClass, BS_DEFPUSHBUTTON | WS_TABSTOP, IDNO, win::Wide(Cp936ToUtf8(noLabel)), layout.Button(0)},
  };
  box.focus = IDNO;
  box.defaultButton = IDNO;
  return RunDialog(box) == IDYES;
}

void ShowErrorBox(const Text& caption, const Text& message) {
  const std::string text =
      ToDisplayText(CapText(message, kMaxMessageBytes, Utf8ToCp936("\n……（以下内容过长，未显示）")), true);
  constexpr int kMaxTextWidth = 440;
  constexpr int kMaxTextHeight = 320;
  const int lineHeight = MeasuringDc().LineHeight();
  // Short messages sit beside the icon like any message box; long ones scroll.
  bool scrolls = text.size() > 4096;
  int lines = 1;
  int widest = 0;
  std::wstring shown;
  if (!scrolls) {
    shown = ControlText(text, kMaxTextWidth, &lines, &widest);
    scrolls = lines * lineHeight > kMaxTextHeight;
  }
  int textWidth = std::max(widest + 4, 160);
  int textHeight = lines * lineHeight;
  DWORD textStyle = SS_LEFT | SS_NOPREFIX;
  WORD textClass = kStaticClass;
  if (scrolls) {
    // The edit control breaks the lines itself; it wants Windows' line breaks.
    std::string crlf;
    for (const char c : text) {
      crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    shown = win::Wide(crlf);
    textWidth = 520;
    textHeight = kMaxTextHeight;
    textStyle = ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER | WS_TABSTOP;
    textClass = kEditClass;
  }
  const MessageLayout layout(textWidth, textHeight, 1);
  ModalBox box;
  box.title = win::Wide(Cp936ToUtf8(caption));
  box.width = layout.width;
  box.height = layout.height;
  box.items = {
      MessageLayout::Icon(IDI_ERROR),
      {textClass,
       textStyle,
       102,
       shown,
       {layout.textX, scrolls ? MessageLayout::kMargin : layout.textY,
        layout.width - layout.textX - MessageLayout::kMargin, textHeight}},
      {kButtonClass, BS_DEFPUSHBUTTON | WS_TABSTOP, IDOK, L"确定", layout.Button(0)},
  };
  box.focus = IDOK;
  box.defaultButton = IDOK;
  RunDialog(box);
}

void RunWhileResponsive(const std::function<void()>& work) {
  const win::Event done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread worker([&work, &done] {
    work();
    SetEvent(done.Get());
  });
  // A request to end the program while the work runs is kept for the loop that owns it.
  bool quit = false;
  WPARAM quitCode = 0;
  HANDLE waitFor = done.Get();
  for (;;) {
    const DWORD woke = MsgWaitForMultipleObjectsEx(1, &waitFor, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) {
      break;
    }
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != 0) {
      if (message.message == WM_QUIT) {
        quit = true;
        quitCode = message.wParam;
        continue;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  worker.join();
  if (quit) {
    PostQuitMessage(static_cast<int>(quitCode));
  }
}

void AddExitRoutine(std::function<void()> routine) { ExitList().push_back(std::move(routine)); }

void RunMessageLoop() {
  MSG message{};
  while (win::AnyWindowShown() && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  std::vector<std::function<void()>> routines = std::move(ExitList());
  ExitList().clear();
  for (const std::function<void()>& routine : routines) {
    routine();
  }
}

}  // namespace tessaly
