#include "app/startup.h"

#include <memory>

#include "assets/assets.h"
#include "merge/workflow.h"
#include "platform/net/http_api.h"
#include "platform/net/net_settings.h"
#include "platform/toolkit/toolkit.h"
#include "ui/main_window.h"

namespace tessaly {
namespace {

MainWindowArt CarriedArt() {
  MainWindowArt art;
  art.background = BackgroundArt();
  art.mergeButton = MergeButtonArt();
  for (const int size : kProgramIconSizes) {
    art.icons.push_back(ProgramIcon(size));
  }
  return art;
}

}  // namespace

void ReleaseAppState(AppState& state) {
  state.targetSource.clear();
  state.targetSource.shrink_to_fit();
  state.targetPath.clear();
  state.targetPath.shrink_to_fit();
  state.templateSource.clear();
  state.templateSource.shrink_to_fit();
  state.templatePath.clear();
  state.templatePath.shrink_to_fit();
  state.answerJson.reset();
  state.faceJson.reset();
}

int RunTessaly(const StartupOptions& options) {
  // 1. The toolkit first; nothing of the program's comes before it.
  InitToolkit();
  // 2. The program state, zero-filled.
  AppState state;
  if (!options.extraCaFile.empty()) {
    NetSettings settings = GetNetSettings();
    settings.extraCaFile = options.extraCaFile;
    SetNetSettings(settings);
  }
  // 3. The release at exit.
  AddExitRoutine([&state] { ReleaseAppState(state); });
  // 4. The main window, its click areas running the workflow's handlers one at a time.
  MainWindow window(CarriedArt());
  const WorkflowContext context{state, window, options.hosts};
  window.SetClickHandler([&context](ClickArea area) { RunClickArea(context, area); });
  window.SetHandOverHandler(
      [&context](PictureBox box, const std::string& text) { HandOverPicture(context, box, text); });
  window.SetSaveHandler([&context] { SaveMergedPicture(context); });
  window.SetClearHandler([&context](PictureBox box) { ClearPicture(context, box); });
  window.SetSwapHandler([&context] { SwapPictures(context); });
  window.SetStrengthHandler([&context] { MergeAtNewStrength(context); });
  window.SetFacePickHandler([&context](PictureBox box, int x, int y) { PickFace(context, box, x, y); });
  // Escape during a request ends it; the handler tells the user as for any failed request.
  window.SetCancelHandler([] { CancelTransfers(); });
  // A request still running when the window closes must not hold the program up.
  window.SetCloseHandler([] { AbortTransfers(); });
  window.Show();
  // 5. The answer document "da" and its engine, once the window is on its way to the screen: no handler
  // can run before the message loop, and the window's first picture does not wait for a script engine.
  // Whether an engine could be made is not examined: without one every later operation on it gives
  // empty results.
  state.answerJson = std::make_unique<JsonObject>(options.makeEngine);
  // A document of its own for the face lists of face checks, so "da" holds only merge answers.
  state.faceJson = std::make_unique<JsonObject>(options.makeEngine);
  // 6. The message loop until the window is closed, then the exit list.
  RunMessageLoop();
  // 7.
  return 0;
}

}  // namespace tessaly
