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

// What the user may do about a failed request, or empty: for a refused connection to a service on
// this machine, how to start the local service.
Text RequestFailureHint(const WebRequestOutcome& outcome);

// The error code a service answer carries: its "errno" when not 0, else "error_code" of its "data",
// else its own "error_code"; nothing when it has none (or only 0) or is no JSON object.
std::optional<long long> ServiceErrorCode(std::string_view answer);

// The cause an error code of the service names, in Chinese (GBK), such as "图片的像素太多"; empty for
// a code without a known meaning.
Text ServiceErrorText(long long code);

// The "msg" member of a JSON object answer (GBK text) when it has one as a string; nothing when the
// answer is no JSON object or has no such member. Double-byte characters are stepped over whole, so
// a second byte that looks like "\" or a quote ends nothing.
std::optional<Text> JsonMessageMember(std::string_view answer);

}  // namespace tessaly
