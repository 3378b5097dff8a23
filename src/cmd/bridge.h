// Bridge mode: one JSON command on stdin from the desktop application,
// NDJSON on stdout.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "events/sink.h"
#include "model/model.h"
#include "runner/runner.h"

namespace cmd {

inline constexpr size_t kFirstLineBuffer = 1 << 20;
inline constexpr size_t kMaxLine = 16 << 20;

int cmdBridge();

inline constexpr char kStoppedBySignal[] = "stopped by a signal before a command";

// The first non-blank line of `fd` as a JSON object (null gives an empty
// one). Lines may be up to `max_line` bytes including their line feed. A
// `stop` that is cancelled while nothing can be read ends the wait with
// kStoppedBySignal.
base::Result<nlohmann::json> ReadFirstCommand(int fd, size_t max_line = kMaxLine,
                                              const base::Context* stop = nullptr);

int BridgeStart(const base::Context& ctx, const nlohmann::json& req, events::Writer& out);
int BridgeForward(const base::Context& ctx, const nlohmann::json& req);

// The run options of a "start" request; `o` is its "opts" object, if any.
model::Options desktopOptions(const nlohmann::json* o);
// m[key] when it is a non-empty string / a boolean, else `def`.
std::string strOr(const nlohmann::json* m, std::string_view key, const std::string& def);
bool boolOr(const nlohmann::json* m, std::string_view key, bool def);
// A number that is not negative, else `def`.
double NumberOr(const nlohmann::json* m, std::string_view key, double def);

// The request's "source". An error when it names no source at all; a value
// that does not decode is an UnusableSource, reported when the run resolves
// its DAG.
base::Result<runner::Source> DecodeSource(const nlohmann::json& req);

}  // namespace cmd
