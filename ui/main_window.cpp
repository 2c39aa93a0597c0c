#include "ui/main_window.h"

#include "platform/codec/codepage.h"

namespace tessaly {

MainWindow::MainWindow(const MainWindowArt& art)
    : window_(MainWindowSettings(art), ControlLayout(MainWindowControls(art))) {
  window_.SetPressHandler([this](const Press& press) {
    if (const std::optional<ClickArea> area = ClickAreaOf(window_.Layout().At(press.control).name)) {
      dispatcher_.Press(*area);
    }
  });
  window_.SetCloseHandler([this] {
    closed_ = true;
    dispatcher_.Stop();
    if (onClose_) {
      onClose_();
    }
  });
}

void MainWindow::Show() { window_.Show(); }

void MainWindow::SetClickHandler(std::function<void(ClickArea)> handler) {
  dispatcher_.SetHandler(std::move(handler));
}

int MainWindow::ControlOf(PictureBox box) const { return window_.Layout().Find(ControlName(box)); }

bool MainWindow::ShowsPicture(PictureBox box) const { return window_.HasPicture(ControlOf(box)); }

void MainWindow::SetPicture(PictureBox box, const Bytes& bytes) { window_.SetPicture(ControlOf(box), bytes); }

void MainWindow::SetOpenFilter(const Text& filter) { openDialog_.SetFilter(filter); }

bool MainWindow::ShowOpenDialog() { return !closed_ && openDialog_.Show(); }

Text MainWindow::OpenFileName() const { return openDialog_.FileName(); }

bool MainWindow::ShowInputDialog(const Text& prompt, const Text& defaultText, Text& value) {
  if (closed_) {
    return false;
  }
  InputDialogTexts texts;
  texts.caption = Utf8ToCp936("请输入：");
  texts.prompt = prompt;
  texts.defaultText = defaultText;
  texts.okLabel = Utf8ToCp936("确认输入(&O)");
  texts.cancelLabel = Utf8ToCp936("取消(&C)");
  return tessaly::ShowInputDialog(texts, value);
}

void MainWindow::ShowErrorBox(const Text& message) {
  if (closed_) {
    return;
  }
  tessaly::ShowErrorBox(Utf8ToCp936("信息："), message);
}

void MainWindow::RunBlocking(const std::function<void()>& work) {
  ++blockingDepth_;
  window_.SetBusy(true);
  RunWhileResponsive(work);
  if (--blockingDepth_ == 0) {
    window_.SetBusy(false);
  }
}

}  // namespace tessaly
