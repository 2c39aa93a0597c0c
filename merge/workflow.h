#pragma once
// The face-merge workflow: the face check and the handlers behind the window's five click areas.
//
// Every handler runs on the GUI thread and is sequential code: it opens the window's modal dialogs,
// and each blocking step (a file read, a request to the service, a picture download) runs through
// WindowServices::RunBlocking, so the window keeps painting meanwhile. Only values copied for the
// purpose cross into that work; AppState and the script engine stay on the GUI thread.

#include "merge/app_state.h"
#include "text/text.h"
#include "ui/window_services.h"

namespace tessaly {

// The two hosts the workflow talks to, each a host name with an optional ":port".
struct ServiceHosts {
  Text serviceHost;  // the face-detection and face-merge calls, over HTTPS
  Text sampleHost;   // the sample pictures offered in the address dialog
};

// The hosts the program was built for (the TESSALY_SERVICE_HOST and TESSALY_SAMPLE_HOST settings).
ServiceHosts BuiltInHosts();

// What a handler works with. The state and the window outlive every handler run.
struct WorkflowContext {
  AppState& state;
  WindowServices& window;
  ServiceHosts hosts = BuiltInHosts();
};

// Sends the picture at `location` to the face-detection call: `kind` "base" for a local file path, "url"
// for a web address (anything else sends an empty form). 1 when the answer holds "SUCCESS"; otherwise
// shows the error box (no face, or the unknown-error text with the whole answer) and gives 0.
int CheckFace(const WorkflowContext& context, const Text& location, const Text& kind);

// Chooses the template picture from a file through the open-file dialog and checks it.
void ChooseLocalTemplate(const WorkflowContext& context);
// Chooses the target picture from a file through the open-file dialog and checks it.
void ChooseLocalTarget(const WorkflowContext& context);
// Chooses the template picture by web address through the input dialog and checks it.
void ChooseUrlTemplate(const WorkflowContext& context);
// Chooses the target picture by web address through the input dialog and checks it.
void ChooseUrlTarget(const WorkflowContext& context);
// Posts both set pictures to the merge call and shows the merged picture in the result box.
void MergePictures(const WorkflowContext& context);

// Runs the handler of a click area; the window calls it for each press, one press at a time.
void RunClickArea(const WorkflowContext& context, ClickArea area);

}  // namespace tessaly
