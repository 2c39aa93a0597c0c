// OLE drops into a window: the drop target, and the text each kind of dropped data is handed over as.
#include "platform/toolkit/ole_drop_win32.h"

#include <windows.h>
// After windows.h, whose types they use.
#include <ole2.h>
#include <shellapi.h>

#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/toolkit/win_handles.h"

namespace tessaly::win {
namespace {

// The most picture data a drop is saved from: far beyond any picture the program can show, short of
// filling the disk with what a misbehaving source offers.
constexpr std::size_t kMaxPictureBytes = std::size_t{512} * 1024 * 1024;
// The longest dropped text taken; an address or a list of files is far shorter.
constexpr std::size_t kMaxTextBytes = std::size_t{4} * 1024 * 1024;

// A file's path as a file URI, as desktops hand dropped files over: "file:///C:/My%20Pictures/a.png".
std::string FileUri(const std::wstring& path) {
  std::string uri = "file:///";
  for (const char c : Utf8(path)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      uri += '/';
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
               std::strchr("-._~/:", c) != nullptr) {
      uri += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 15];
    }
  }
  return uri;
}

// A storage medium received from a data object, released when this goes.
class Medium {
 public:
  Medium() = default;
  Medium(const Medium&) = delete;
  Medium& operator=(const Medium&) = delete;
  ~Medium() {
    if (held_) {
      ReleaseStgMedium(&medium_);
    }
  }

  // Asks `data` for `format` as memory or a stream; false when it has none.
  bool Get(IDataObject& data, CLIPFORMAT format) {
    FORMATETC wanted{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL | TYMED_ISTREAM};
    held_ = data.GetData(&wanted, &medium_) == S_OK;
    return held_;
  }

  // The medium's bytes, at most `limit` of them; nothing when there are more.
  std::optional<std::string> Bytes(std::size_t limit) const {
    if (medium_.tymed == TYMED_HGLOBAL && medium_.hGlobal != nullptr) {
      const SIZE_T size = GlobalSize(medium_.hGlobal);
      const void* bytes = GlobalLock(medium_.hGlobal);
      if (bytes == nullptr || size > limit) {
        if (bytes != nullptr) {
          GlobalUnlock(medium_.hGlobal);
        }
        return std::nullopt;
      }
      std::string copy(static_cast<const char*>(bytes), size);
      GlobalUnlock(medium_.hGlobal);
      return copy;
    }
    if (medium_.tymed == TYMED_ISTREAM && medium_.pstm != nullptr) {
      std::string copy;
      std::array<char, 64 * 1024> chunk{};
      for (;;) {
        ULONG read = 0;
        const HRESULT result = medium_.pstm->Read(chunk.data(), static_cast<ULONG>(chunk.size()), &read);
        copy.append(chunk.data(), read);
        if (copy.size() > limit) {
          return std::nullopt;
        }
        if (FAILED(result) || read == 0) {
          break;
        }
      }
      return copy;
    }
    return std::nullopt;
  }

  HGLOBAL Memory() const { return medium_.tymed == TYMED_HGLOBAL ? medium_.hGlobal : nullptr; }

 private:
  STGMEDIUM medium_{};
  bool held_ = false;
};

CLIPFORMAT Registered(const wchar_t* name) { return static_cast<CLIPFORMAT>(RegisterClipboardFormatW(name)); }

// UTF-16 text up to its first terminating zero, as UTF-8.
std::string WideText(const std::string& bytes) {
  std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
  wide.resize(wcsnlen(wide.c_str(), wide.size()));
  return Utf8(wide);
}

// Text of the system's ANSI code page up to its first terminating zero, as UTF-8.
std::string AnsiText(const std::string& bytes) {
  const std::string text(bytes.c_str(), strnlen(bytes.c_str(), bytes.size()));
  const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(units, 0)), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  return Utf8(wide);
}

// The first line of a text (a browser's "address\ntitle").
std::string FirstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

// A bitmap file of a device-independent bitmap: the file header the clipboard form leaves out, before
// it. Nothing when the bitmap's header does not fit its bytes.
std::optional<std::string> BitmapFile(const std::string& dib) {
  BITMAPINFOHEADER header{};
  if (dib.size() < sizeof(header)) {
    return std::nullopt;
  }
  std::memcpy(&header, dib.data(), sizeof(header));
  if (header.biSize < sizeof(header) || header.biSize > dib.size() || header.biBitCount > 32) {
    return std::nullopt;
  }
  std::size_t offset = header.biSize;
  // A plain header is followed by its three colour masks.
  if (header.biSize == sizeof(header) &&
      (header.biCompression == BI_BITFIELDS || header.biCompression == 6)) {
    offset += 12;
  }
  const std::size_t colours = header.biClrUsed != 0
                                  ? header.biClrUsed
                                  : (header.biBitCount <= 8 ? std::size_t{1} << header.biBitCount : 0);
  offset += colours * 4;
  if (offset > dib.size()) {
    return std::nullopt;
  }
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;  // "BM"
  file.bfSize = static_cast<DWORD>(sizeof(file) + dib.size());
  file.bfOffBits = static_cast<DWORD>(sizeof(file) + offset);
  std::string bytes(reinterpret_cast<const char*>(&file), sizeof(file));
  return bytes + dib;
}

// Saves dropped picture data as a new file in `folder`; its path, or nothing when it cannot be written.
std::optional<std::wstring> SavePicture(const std::wstring& folder, const std::string& bytes,
                                        const wchar_t* extension) {
  CreateDirectoryW(folder.c_str(), nullptr);  // there already, or made now
  static std::atomic<unsigned> count{0};
  const std::wstring path = folder + L"drop-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++count) + extension;
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  DWORD written = 0;
  const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
                  written == bytes.size();
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(path.c_str());
    return std::nullopt;
  }
  return path;
}

// The formats a drop is taken from, in the order of DropText.
std::vector<CLIPFORMAT> AcceptedFormats() {
  return {CF_HDROP,
          Registered(L"UniformResourceLocatorW"),
          Registered(L"UniformResourceLocator"),
          Registered(L"text/x-moz-url"),
          Registered(L"PNG"),
          Registered(L"image/png"),
          CF_DIBV5,
          CF_DIB,
          CF_UNICODETEXT,
          CF_TEXT};
}

bool AnyFileExists(HDROP drop) {
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    const UINT length = DragQueryFileW(drop, i, nullptr, 0);
    std::wstring path(length + 1, L'\0');
    DragQueryFileW(drop, i, path.data(), length + 1);
    path.resize(length);
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string FileListText(HDROP drop) {
  std::string list;
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    const UINT length = DragQueryFileW(drop, i, nullptr, 0);
    std::wstring path(length + 1, L'\0');
    DragQueryFileW(drop, i, path.data(), length + 1);
    path.resize(length);
    list += FileUri(path) + "\r\n";
  }
  return list;
}

std::string DropText(IDataObject& data, const std::wstring& pictureFolder,
                     std::vector<std::wstring>& savedFiles) {
  // Files, when they are there: a list of none that exist is no file drop (Wine turns a browser's
  // web address into such a list).
  if (Medium files; files.Get(data, CF_HDROP) && files.Memory() != nullptr) {
    const auto drop = static_cast<HDROP>(files.Memory());
    if (AnyFileExists(drop)) {
      return FileListText(drop);
    }
  }
  // A browser's address: its own formats first, then Firefox's "address\ntitle".
  for (const wchar_t* name : {L"UniformResourceLocatorW", L"text/x-moz-url"}) {
    if (Medium address; address.Get(data, Registered(name))) {
      if (const std::optional<std::string> bytes = address.Bytes(kMaxTextBytes)) {
        if (const std::string text = FirstLine(WideText(*bytes)); !text.empty()) {
          return text;
        }
      }
    }
  }
  if (Medium address; address.Get(data, Registered(L"UniformResourceLocator"))) {
    if (const std::optional<std::string> bytes = address.Bytes(kMaxTextBytes)) {
      if (const std::string text = FirstLine(AnsiText(*bytes)); !text.empty()) {
        return text;
      }
    }
  }
  // Picture data, handed over as a file of it.
  for (const wchar_t* name : {L"PNG", L"image/png"}) {
    if (Medium png; png.Get(data, Registered(name))) {
      if (const std::optional<std::string> bytes = png.Bytes(kMaxPictureBytes); bytes && !bytes->empty()) {
        if (const std::optional<std::wstring> path = SavePicture(pictureFolder, *bytes, L".png")) {
          savedFiles.push_back(*path);
          return FileUri(*path) + "\r\n";
        }
      }
    }
  }
  for (const CLIPFORMAT format : {static_cast<CLIPFORMAT>(CF_DIBV5), static_cast<CLIPFORMAT>(CF_DIB)}) {
    if (Medium dib; dib.Get(data, format)) {
      if (const std::optional<std::string> bytes = dib.Bytes(kMaxPictureBytes)) {
        if (const std::optional<std::string> file = BitmapFile(*bytes)) {
          if (const std::optional<std::wstring> path = SavePicture(pictureFolder, *file, L".bmp")) {
            savedFiles.push_back(*path);
            return FileUri(*path) + "\r\n";
          }
        }
      }
    }
  }
  if (Medium text; text.Get(data, CF_UNICODETEXT)) {
    if (const std::optional<std::string> bytes = text.Bytes(kMaxTextBytes)) {
      return WideText(*bytes);
    }
  }
  if (Medium text; text.Get(data, CF_TEXT)) {
    if (const std::optional<std::string> bytes = text.Bytes(kMaxTextBytes)) {
      return AnsiText(*bytes);
    }
  }
  return {};
}

// The window's drop target: says whether a drag offers something it takes, and hands a drop over.
class OleDropTarget final : public IDropTarget {
 public:
  OleDropTarget(HWND window, std::function<void(TextDrop)> deliver)
      : window_(window), deliver_(std::move(deliver)) {
    std::array<wchar_t, MAX_PATH + 1> temporary{};
    const DWORD length = GetTempPathW(static_cast<DWORD>(temporary.size()), temporary.data());
    if (length > 0 && length < temporary.size()) {
      pictureFolder_ = std::wstring(temporary.data(), length) + L"Tessaly\\";
    }
  }
  OleDropTarget(const OleDropTarget&) = delete;
  OleDropTarget& operator=(const OleDropTarget&) = delete;

  // The picture copies of earlier drops are kept while the program may still read them.
  void DeleteSavedPictures() {
    for (const std::wstring& path : savedFiles_) {
      DeleteFileW(path.c_str());
    }
    savedFiles_.clear();
    if (!pictureFolder_.empty()) {
      RemoveDirectoryW(pictureFolder_.c_str());  // only when empty: another Tessaly may use it
    }
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    if (IsEqualIID(id, IID_IUnknown) || IsEqualIID(id, IID_IDropTarget)) {
      *object = static_cast<IDropTarget*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) {
      delete this;
    }
    return left;
  }

  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD /*keys*/, POINTL /*point*/,
                                      DWORD* effect) override {
    accepts_ = data != nullptr && Offers(*data);
    return Answer(effect);
  }
  HRESULT STDMETHODCALLTYPE DragOver(DWORD /*keys*/, POINTL /*point*/, DWORD* effect) override {
    return Answer(effect);
  }
  HRESULT STDMETHODCALLTYPE DragLeave() override {
    accepts_ = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD /*keys*/, POINTL point, DWORD* effect) override {
    accepts_ = false;
    if (data == nullptr || effect == nullptr) {
      return E_INVALIDARG;
    }
    TextDrop drop;
    drop.utf8 = DropText(*data, pictureFolder_, savedFiles_);
    if (drop.utf8.empty()) {
      *effect = DROPEFFECT_NONE;
      return S_OK;
    }
    POINT client{point.x, point.y};
    ScreenToClient(window_, &client);
    drop.x = client.x;
    drop.y = client.y;
    *effect = Chosen(*effect);
    // The callback is the window's: nothing it throws may cross into OLE.
    try {
      deliver_(std::move(drop));
    } catch (...) {
      *effect = DROPEFFECT_NONE;
    }
    return S_OK;
  }

 private:
  ~OleDropTarget() = default;

  static bool Offers(IDataObject& data) {
    for (const CLIPFORMAT format : AcceptedFormats()) {
      FORMATETC wanted{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL | TYMED_ISTREAM};
      if (data.QueryGetData(&wanted) == S_OK) {
        return true;
      }
    }
    return false;
  }

  // A copy where the source allows one, else a link (browsers offer addresses as links too).
  static DWORD Chosen(DWORD allowed) {
    if ((allowed & DROPEFFECT_COPY) != 0) {
      return DROPEFFECT_COPY;
    }
    return (allowed & DROPEFFECT_LINK) != 0 ? DROPEFFECT_LINK : DROPEFFECT_NONE;
  }

  HRESULT Answer(DWORD* effect) const {
    if (effect == nullptr) {
      return E_INVALIDARG;
    }
    *effect = accepts_ ? Chosen(*effect) : DROPEFFECT_NONE;
    return S_OK;
  }

  std::atomic<ULONG> references_{1};
  HWND window_;
  std::function<void(TextDrop)> deliver_;
  std::wstring pictureFolder_;
  std::vector<std::wstring> savedFiles_;
  bool accepts_ = false;
};

DropRegistration RegisterDropTarget(HWND window, std::function<void(TextDrop)> deliver) {
  DropRegistration registration;
  // Drops need OLE on this thread (single-threaded apartment); where the thread is in another
  // apartment already, Explorer's files still arrive as WM_DROPFILES.
  if (window == nullptr || FAILED(OleInitialize(nullptr))) {
    return registration;
  }
  auto* target = new OleDropTarget(window, std::move(deliver));
  if (FAILED(RegisterDragDrop(window, target))) {
    target->Release();
    OleUninitialize();
    return registration;
  }
  registration.window_ = window;
  registration.target_ = target;
  return registration;
}

DropRegistration::DropRegistration(DropRegistration&& other) noexcept
    : window_(std::exchange(other.window_, nullptr)), target_(std::exchange(other.target_, nullptr)) {}

DropRegistration& DropRegistration::operator=(DropRegistration&& other) noexcept {
  if (this != &other) {
    DropRegistration gone(std::move(*this));
    window_ = std::exchange(other.window_, nullptr);
    target_ = std::exchange(other.target_, nullptr);
  }
  return *this;
}

DropRegistration::~DropRegistration() {
  if (window_ == nullptr) {
    return;
  }
  RevokeDragDrop(window_);
  target_->DeleteSavedPictures();
  target_->Release();
  OleUninitialize();
}

}  // namespace tessaly::win
