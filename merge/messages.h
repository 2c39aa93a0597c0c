#pragma once
// What the user is told when a request or a save fails: the causes in plain words (GBK), and the
// message a service answer carries.

#include <optional>
#include <string_view>

#include "http/web_request.h"
#include "platform/file/write_file.h"
#include "text/text.h"

namespace tessaly {

// Why a request got no answer, naming the host where that helps, such as
// "无法连接到 127.0.0.1:8443（连接被拒绝）"; empty for an answer that arrived whole.
Text RequestFailureText(const WebRequestOutcome& outcome);

// Why a file could not be written, such as "磁盘空间不足"; empty for kNone.
Text FileErrorText(FileError error);

// The "msg" member of a JSON object answer (GBK text) when it has one as a string; nothing when the
// answer is no JSON object or has no such member. Double-byte characters are stepped over whole, so
// a second byte that looks like "\" or a quote ends nothing.
std::optional<Text> JsonMessageMember(std::string_view answer);

}  // namespace tessaly
