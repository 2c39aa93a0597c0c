#pragma once
// Drag and drop into a window through OLE, for the Windows window of this folder only: files from
// Explorer, addresses and text from a browser, and picture data (PNG, or a device-independent bitmap),
// each handed over as the text a paste of the same thing gives (a picture's data as the file URI of a
// copy in the temporary folder, kept until the drop target goes).

#include <windows.h>
// After windows.h, whose types they use.
#include <ole2.h>
#include <shellapi.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/toolkit/window_model.h"

namespace tessaly::win {

class OleDropTarget;

// A window's registration as a drop target; revoked, and the picture copies it made deleted, when the
// holder goes. Empty when OLE is not available on this thread (the window's WM_DROPFILES still takes
// Explorer's files then).
class DropRegistration {
 public:
  DropRegistration() = default;
  DropRegistration(DropRegistration&& other) noexcept;
  DropRegistration& operator=(DropRegistration&& other) noexcept;
  DropRegistration(const DropRegistration&) = delete;
  DropRegistration& operator=(const DropRegistration&) = delete;
  ~DropRegistration();

  bool Registered() const { return window_ != nullptr; }

 private:
  friend DropRegistration RegisterDropTarget(HWND window, std::function<void(TextDrop)> deliver);
  HWND window_ = nullptr;
  OleDropTarget* target_ = nullptr;  // one reference held here, released with the registration
};

// Registers `window` for OLE drops; `deliver` gets each drop's text and the client point it was dropped
// at, on the GUI thread, while the drag source still waits: it should queue the work, not do it.
DropRegistration RegisterDropTarget(HWND window, std::function<void(TextDrop)> deliver);

// The text of a drop, from the formats a data object offers, best first: files (one file URI a line),
// a browser's address, picture data (saved under `pictureFolder`, which is made when needed, and given
// as its file URI; each saved path is added to `savedFiles`), plain text. Empty when none is offered.
std::string DropText(IDataObject& data, const std::wstring& pictureFolder,
                     std::vector<std::wstring>& savedFiles);

// The files of a file list, one file URI a line ("file:///C:/My%20Pictures/a.png\r\n").
std::string FileListText(HDROP drop);

}  // namespace tessaly::win
