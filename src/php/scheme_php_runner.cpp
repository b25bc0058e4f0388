#include "php/scheme_php_runner.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <istream>
#include <memory>
#include <random>
#include <streambuf>
#include <vector>

#include "base/internal_host.h"
#include "base/log_text.h"
#include "base/pull_streambuf.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "scheme/scheme_answer.h"
#include "scheme/scheme_page_lookup.h"
#include "scheme/streamed_body_reader.h"

namespace kestrune {
namespace {

std::string UpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

const engine::RequestBody& RequestBody(const PhpHandOver& hand_over) {
  return hand_over.post_data ? *hand_over.post_data : hand_over.request.body;
}

// Held bytes as PHP's standard input reads them, without a copy. The stream never writes to
// its get area.
class HeldBodyStreambuf final : public std::streambuf {
 public:
  explicit HeldBodyStreambuf(const std::string& bytes) {
    char* data = const_cast<char*>(bytes.data());
    setg(data, data, data + bytes.size());
  }
};

// A request its caller gave up is ended without an answer.
bool CancelIfGone(SchemeCompletion& completion) {
  if (!completion.Cancelled()) return false;
  completion.Cancel();
  return true;
}

// The answer to a request PHP failed before any of its answer went out.
PreparedAnswer FailedAnswer(const PhpHandOver& hand_over) {
  PreparedAnswer prepared;
  prepared.status = 500;
  prepared.status_text = hand_over.status_text;
  prepared.mime_type = "text/html";
  prepared.response_header = std::string();
  return prepared;
}

}  // namespace

bool ScriptLeavesDataFolder(const std::string& data_folder, const std::string& package_path) {
  namespace fs = std::filesystem;
  // Along plain segments only a link can lead out of the folder: the path is resolved whole only
  // when the walk meets a link, a "." or "..", or a root. Most scripts cost one lstat a segment.
  fs::path at(data_folder);
  bool plain = true;
  for (const fs::path& part : fs::path(WithForwardSlashes(package_path))) {
    if (part.empty()) continue;
    if (part.has_root_path() || part == "." || part == "..") {
      plain = false;
      break;
    }
    at /= part;
    std::error_code status_error;
    const fs::file_type type = fs::symlink_status(at, status_error).type();
    if (type == fs::file_type::not_found) return false;  // nothing further can be a link
    if (type != fs::file_type::directory && type != fs::file_type::regular) {
      plain = false;
      break;
    }
  }
  if (plain) return false;
  std::error_code error;
  const fs::path root = fs::canonical(CgiDocumentRoot(data_folder), error);
  if (error) return false;  // no folder on disk: nothing there to lead anywhere
  // The links on the way and the script's own are followed; what does not exist stays as text.
  const fs::path script = fs::weakly_canonical(root / WithForwardSlashes(package_path), error);
  if (error) return true;
  const auto mismatch = std::mismatch(root.begin(), root.end(), script.begin(), script.end());
  return mismatch.first != root.end();
}

PhpStartWait RandomPhpStartWait() {
  return [] {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 149)(generator));
  };
}

std::string SchemeScriptFolder(const PhpHandOver& hand_over, const std::string& data_folder) {
  const std::string script = CgiDocumentRoot(data_folder) + "/" + WithForwardSlashes(hand_over.path);
  return script.substr(0, script.rfind('/') + 1);
}

TALStringsA BuildSchemeCgiVariables(const PhpHandOver& hand_over, const std::string& data_folder) {
  const SchemeRequest& request = hand_over.request;
  const bool has_body = !RequestBody(hand_over).empty();
  const std::string method = UpperAscii(request.method);
  const CgiScript script{
      .method = !method.empty() ? method
                : has_body      ? "POST"
                                : "GET",
      .document_root = CgiDocumentRoot(data_folder),
      .path = WithForwardSlashes(hand_over.path),
      .path_info = WithForwardSlashes(hand_over.path_info),
      .query = hand_over.query,
      .request_uri = hand_over.request_uri,
  };
  const bool secure = StartsWithIgnoreAsciiCase(request.url, "https:/");
  const CgiServer server{
      .address = "127.0.0.1",
      .protocol = "HTTP/1.0",
      .software = "Kestrune for PHP",
      .port = secure ? "443" : "80",
      .name = std::string(kInternalHost),
      .remote_address = "127.0.0.1",
      .host = std::string(kInternalHost),
      .secure = secure,
  };
  return BuildCgiVariables(script, request.headers, server);
}

SchemePhpTaskRunner::SchemePhpTaskRunner(SchemePublication& publication, SchemeSiteArchive& site_archive,
                                         TALPhpRunnerEngine& php_manager, SchemeTaskQueue& tasks, PhpRunHost& host,
                                         PhpStartWait start_wait)
    : publication_(publication),
      site_archive_(site_archive),
      php_manager_(php_manager),
      tasks_(tasks),
      host_(host),
      start_wait_(std::move(start_wait)) {}

std::string SchemePhpTaskRunner::RecordError(const std::string& message) {
  const std::string text = message.empty() ? std::string(kDefaultPhpErrorText) : message;
  host_.SetLastPHPError(text);
  host_.ReportPHPError(text);
  return text;
}

void SchemePhpTaskRunner::FailBeforeStart(SchemeCompletion& completion, const std::string& message) {
  if (!completion.Cancelled()) RecordError(message);
  completion.Cancel();
}

void SchemePhpTaskRunner::AnswerErrorPage(SchemeCompletion& completion, int status, std::string status_text) {
  PreparedAnswer prepared;
  prepared.status = status;
  prepared.status_text = std::move(status_text);
  prepared.mime_type = "text/html";
  prepared.body = std::make_unique<engine::MemoryBodyReader>(ErrorPageText(site_archive_, publication_));
  completion.Continue(AssembleSchemeAnswer(std::move(prepared), publication_.PhpHeaderOverride()));
}

void SchemePhpTaskRunner::Execute(PhpHandOver hand_over) {
  if (GivenUp(*hand_over.completion)) {
    hand_over.completion->Cancel();
    return;
  }
  const std::shared_ptr<SchemeCompletion> completion = hand_over.completion;
  try {
    const std::string data_folder = publication_.DataFolder();
    // A link below the data folder never hands PHP a script from outside it (static answers
    // keep the same rule).
    if (ScriptLeavesDataFolder(data_folder, hand_over.path)) {
      publication_.WriteDebugLog("PHP script refused, it lies outside the data folder: " +
                                 EscapeControlCharacters(hand_over.path));
      AnswerErrorPage(*completion, 404, "Not Found");
      return;
    }
    struct Run {
      PhpHandOver hand_over;
      TALStringsA variables;
    };
    auto run = std::make_shared<Run>();
    run->variables = BuildSchemeCgiVariables(hand_over, data_folder);
    host_.SetPHPScriptFolder(SchemeScriptFolder(hand_over, data_folder));
    run->hand_over = std::move(hand_over);
    tasks_.Post([this, run] { ExecutePHPTask(run->hand_over, run->variables); });
  } catch (const std::exception& error) {
    FailBeforeStart(*completion, error.what());
  }
}

void SchemePhpTaskRunner::ExecutePHPTask(PhpHandOver& hand_over, TALStringsA& variables) {
  if (!AdmitRequestBody(hand_over, variables)) return;
  // Held by the task itself: the count is still touched after the answer went out, when a
  // caller that only waited for the answer may already have let the runner go.
  const bool others_running = running_->fetch_add(1) > 0;
  ScopeExit finished([running = running_] { running->fetch_sub(1); });
  WaitForTurn(others_running);

  // PHP's body is held until it passes kPhpHeldAnswer bytes: a shorter one is answered whole once
  // PHP has ended, with its length; a longer one goes out then, streamed through a bounded pipe.
  // An answer without a body is made once PHP has ended (an error status gets the error page).
  SchemeCompletion& completion = *hand_over.completion;
  TALHTTPResponseHeader php_header;
  auto pipe = std::make_shared<BodyPipe>(kPhpBodyPipeCapacity);
  const auto give_up = [this, &completion] { return GivenUp(completion); };
  BodyPipeStreambuf output_buffer(
      pipe, [&] { return StartStreamedAnswer(hand_over, php_header, pipe); }, give_up, kPhpHeldAnswer);
  std::ostream output(&output_buffer);
  try {
    RunPhp(RequestBody(hand_over), variables, output, php_header);
  } catch (const std::exception& error) {
    if (output_buffer.started()) {
      FailStreamedAnswer(hand_over, *pipe, error.what());
      return;
    }
    RecordError(error.what());
    AnswerWhole(hand_over, php_header, FailedAnswer(hand_over), std::string());
    return;
  }
  if (output_buffer.started()) {
    pipe->Finish();
    return;
  }
  AnswerWhole(hand_over, php_header, PrepareAnswer(hand_over, php_header), output_buffer.TakeHeld());
}

bool SchemePhpTaskRunner::AdmitRequestBody(const PhpHandOver& hand_over, TALStringsA& variables) {
  // The body's length goes to PHP before the body; one larger than PHP takes is refused here,
  // before PHP runs. Counting reads the body on this worker, never on the engine's thread.
  const engine::RequestBody& body = RequestBody(hand_over);
  if (body.empty()) return true;
  const std::optional<uint64_t> limit = host_.PostMaxSize();
  uint64_t length = 0;
  try {
    length = body.CountLength(limit.value_or(UINT64_MAX));
  } catch (const std::exception& error) {
    FailBeforeStart(*hand_over.completion, error.what());
    return false;
  }
  if (limit && length > *limit) {
    RefuseOversizedBody(hand_over, *limit);
    return false;
  }
  variables.Set("CONTENT_LENGTH", std::to_string(length));
  return true;
}

void SchemePhpTaskRunner::RefuseOversizedBody(const PhpHandOver& hand_over, uint64_t limit) {
  publication_.WriteDebugLog("PHP request body refused, it is over the " + std::to_string(limit) +
                             " bytes PHP takes (post_max_size): " + EscapeControlCharacters(hand_over.request_uri));
  SchemeCompletion& completion = *hand_over.completion;
  if (CancelIfGone(completion)) return;
  AnswerErrorPage(completion, 413, "Payload Too Large");
}

void SchemePhpTaskRunner::WaitForTurn(bool others_running) {
  // The wait spreads requests that arrive together. The pool gives each request its own process,
  // so only one that finds as many requests running as the pool holds processes has anything to
  // be spread from: a lone request, a page's next one and a burst the pool can hold go at once.
  if (!start_wait_ || !others_running || php_manager_.HasRoomForRequest()) return;
  const auto wait = start_wait_();
  if (wait.count() > 0) php_manager_.WaitForRoom(wait);
}

void SchemePhpTaskRunner::RunPhp(const engine::RequestBody& body, TALStringsA& variables, std::ostream& output,
                                 TALHTTPResponseHeader& php_header) {
  // Held bytes go from where they are held, a body read as it goes as it is read: both at the
  // length counted before.
  HeldBodyStreambuf held_buffer(body.bytes());
  std::optional<PullStreambuf> source_buffer;
  if (engine::RequestBodySource* source = body.source())
    source_buffer.emplace([source](std::span<char> piece) { return source->Read(piece); });
  std::istream request_content(source_buffer ? static_cast<std::streambuf*>(&*source_buffer) : &held_buffer);
  php_manager_.Execute(variables, body.empty() ? nullptr : &request_content, output, php_header, {}, nullptr);
}

bool SchemePhpTaskRunner::StartStreamedAnswer(const PhpHandOver& hand_over, const TALHTTPResponseHeader& php_header,
                                              const std::shared_ptr<BodyPipe>& pipe) {
  SchemeCompletion& completion = *hand_over.completion;
  if (completion.Cancelled()) return false;
  PreparedAnswer prepared = PrepareAnswer(hand_over, php_header);
  if (prepared.status >= 400) NoteErrorStatus(hand_over, php_header, prepared.status);
  prepared.body = std::make_unique<StreamedBodyReader>(pipe);
  completion.Continue(AssembleSchemeAnswer(std::move(prepared), publication_.PhpHeaderOverride()));
  return true;
}

void SchemePhpTaskRunner::FailStreamedAnswer(const PhpHandOver& hand_over, BodyPipe& pipe, const std::string& message) {
  SchemeCompletion& completion = *hand_over.completion;
  // Noted before the reader hears of the failure; the runner is not used after that.
  // A reader that went away is no PHP failure.
  if (pipe.ReaderGone() || GivenUp(completion))
    publication_.WriteDebugLog("PHP answer given up by its reader: " + EscapeControlCharacters(hand_over.request_uri));
  else
    RecordError(message);
  pipe.Fail(message);
  completion.Cancel();  // only counts when the answer never went out
}

bool SchemePhpTaskRunner::GivenUp(SchemeCompletion& completion) {
  return publication_.Closing() || completion.Cancelled();
}

void SchemePhpTaskRunner::AnswerWhole(const PhpHandOver& hand_over, const TALHTTPResponseHeader& php_header,
                                      PreparedAnswer prepared, std::string content) {
  SchemeCompletion& completion = *hand_over.completion;
  if (CancelIfGone(completion)) return;
  if (prepared.status >= 400) {
    NoteErrorStatus(hand_over, php_header, prepared.status);
    if (content.empty()) {
      if (CancelIfGone(completion)) return;
      publication_.SetPubVariable("zvlasterrormessage", "PHP Error: " + host_.LastPHPError(), false);
      content = ErrorPageText(site_archive_, publication_);
    }
  }
  prepared.body = std::make_unique<engine::MemoryBodyReader>(std::move(content));
  completion.Continue(AssembleSchemeAnswer(std::move(prepared), publication_.PhpHeaderOverride()));
}

PreparedAnswer SchemePhpTaskRunner::PrepareAnswer(const PhpHandOver& hand_over,
                                                  const TALHTTPResponseHeader& php_header) const {
  PreparedAnswer prepared;
  if (auto status = php_header.StatusCode()) {
    prepared.status = *status;
  } else {
    prepared.status = hand_over.preset_status != 0 ? hand_over.preset_status : 200;
  }
  prepared.status_text = hand_over.status_text;
  prepared.mime_type = php_header.ContentType();
  if (prepared.mime_type.empty()) prepared.mime_type = "text/html";
  prepared.response_header = php_header.RawHeaderText();
  return prepared;
}

void SchemePhpTaskRunner::NoteErrorStatus(const PhpHandOver& hand_over, const TALHTTPResponseHeader& php_header,
                                          int status) {
  std::string last_error = host_.LastPHPError();
  if (last_error.empty()) {
    last_error = kDefaultPhpErrorText;
    host_.SetLastPHPError(last_error);
  }
  publication_.SetPubVariable("lastphperror", last_error, false);
  char line[64];
  std::snprintf(line, sizeof line, "PHP ERROR (%u) in ", static_cast<unsigned>(status));
  publication_.WriteDebugLog(line + EscapeControlCharacters(hand_over.request_uri) + " => " +
                             php_header.ReasonPhrase() + " ");
}

}  // namespace kestrune
