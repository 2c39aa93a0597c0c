#include "ui/main_window.h"

#include <vector>

#include "platform/codec/codepage.h"

namespace tessaly {

MainWindow::MainWindow(const MainWindowArt& art)
    : window_(MainWindowSettings(art), ControlLayout(MainWindowControls(art))) {
  window_.SetPressHandler([this](const Press& press) {
    if (const std::optional<ClickArea> area = ClickAreaOf(window_.Layout().At(press.control).name)) {
      dispatcher_.Press(*area);
    }
  });
  window_.SetContextHandler([this](int x, int y) { OnContextPress(x, y); });
  window_.SetKeyHandler([this](const KeyStroke& key) { return OnKey(key); });
  window_.SetDropHandler([this](const TextDrop& drop) { OnDrop(drop); });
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

Bytes MainWindow::PictureBytes(PictureBox box) const { return window_.PictureBytes(ControlOf(box)); }

bool MainWindow::ShowSaveDialog(const Text& suggestedPath, Text& chosenPath) {
  return !closed_ && tessaly::ShowSaveDialog(Utf8ToCp936("保存图片"), suggestedPath, chosenPath);
}

bool MainWindow::ShowQuestionBox(const Text& message) {
  return !closed_ &&
         tessaly::ShowQuestionBox(Utf8ToCp936("确认"), message, Utf8ToCp936("是(&Y)"), Utf8ToCp936("否(&N)"));
}

std::optional<PictureBox> MainWindow::BoxAt(int x, int y) const {
  return PictureBoxAt(window_.Layout(), x, y);
}

void MainWindow::RequestSave() {
  if (onSave_ && ShowsPicture(PictureBox::kMerged)) {
    dispatcher_.Dispatch([this] {
      const std::function<void()> save = onSave_;
      save();
    });
  }
}

void MainWindow::OnContextPress(int x, int y) {
  if (closed_ || BoxAt(x, y) != PictureBox::kMerged) {
    return;
  }
  const std::vector<MenuEntry> menu = {{Utf8ToCp936("保存图片…"), ShowsPicture(PictureBox::kMerged)}};
  if (ShowPopupMenu(menu) == 0) {
    RequestSave();
  }
}

bool MainWindow::OnKey(const KeyStroke& key) {
  if (closed_ || key.keys != kCtrlKey) {
    return false;
  }
  if (key.key == 's') {
    RequestSave();
    return true;
  }
  if (key.key == 'v') {
    const std::optional<PictureBox> box = BoxAt(key.x, key.y);
    if (box == PictureBox::kTemplate || box == PictureBox::kTarget) {
      window_.PasteClipboardAt(key.x, key.y);
    }
    return true;
  }
  return false;
}

void MainWindow::OnDrop(const TextDrop& drop) {
  const std::optional<PictureBox> box = BoxAt(drop.x, drop.y);
  if (closed_ || !onHandOver_ || (box != PictureBox::kTemplate && box != PictureBox::kTarget)) {
    return;
  }
  dispatcher_.Dispatch([this, target = *box, text = drop.utf8] {
    const std::function<void(PictureBox, const std::string&)> handOver = onHandOver_;
    handOver(target, text);
  });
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
