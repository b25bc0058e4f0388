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
#include "base/text.h"
#include "scheme/scheme_answer.h"
#include "scheme/scheme_page_lookup.h"
#include "scheme/streamed_body_reader.h"

namespace kestrune {
namespace {

std::string Slashed(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

std::string WithoutTrailingSlash(std::string folder) {
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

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

}  // namespace

bool ScriptLeavesDataFolder(const std::string& data_folder, const std::string& package_path) {
  namespace fs = std::filesystem;
  // Along plain segments only a link can lead out of the folder: the path is resolved whole only
  // when the walk meets a link, a "." or "..", or a root. Most scripts cost one lstat a segment.
  fs::path at(data_folder);
  bool plain = true;
  for (const fs::path& part : fs::path(Slashed(package_path))) {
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
  const fs::path root = fs::canonical(WithoutTrailingSlash(data_folder), error);
  if (error) return false;  // no folder on disk: nothing there to lead anywhere
  // The links on the way and the script's own are followed; what does not exist stays as text.
  const fs::path script = fs::weakly_canonical(root / Slashed(package_path), error);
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
  const std::string script = WithoutTrailingSlash(data_folder) + "/" + Slashed(hand_over.path);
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
      .document_root = WithoutTrailingSlash(data_folder),
      .path = Slashed(hand_over.path),
      .path_info = Slashed(hand_over.path_info),
      .query = hand_over.query,
      .request_uri = hand_over.request_uri,
  };
  const CgiServer server{
      .address = "127.0.0.1",
      .protocol = "HTTP/1.0",
      .software = "Kestrune for PHP",
      .port = StartsWithIgnoreAsciiCase(request.url, "https:/") ? "443" : "80",
      .name = std::string(kInternalHost),
      .remote_address = "127.0.0.1",
      .host = std::string(kInternalHost),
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
  std::string content;
  try {
    if (auto page = site_archive_.Extract(kErrorPagePath)) content = std::move(*page);
  } catch (const std::exception& error) {
    publication_.WriteDebugLog(std::string("Error page unreadable, answering an empty body: ") + error.what());
  }
  prepared.body = std::make_unique<engine::MemoryBodyReader>(std::move(content));
  completion.Continue(AssembleSchemeAnswer(std::move(prepared), publication_.PhpHeaderOverride()));
}

void SchemePhpTaskRunner::Execute(PhpHandOver hand_over) {
  if (publication_.Closing() || hand_over.completion->Cancelled()) {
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
  SchemeCompletion& completion = *hand_over.completion;
  // The body's length goes to PHP before the body; one larger than PHP takes is refused here,
  // before PHP runs. Counting reads the body on this worker, never on the engine's thread.
  const engine::RequestBody& body = RequestBody(hand_over);
  if (!body.empty()) {
    const std::optional<uint64_t> limit = host_.PostMaxSize();
    uint64_t length = 0;
    try {
      length = body.CountLength(limit.value_or(UINT64_MAX));
    } catch (const std::exception& error) {
      FailBeforeStart(completion, error.what());
      return;
    }
    if (limit && length > *limit) {
      publication_.WriteDebugLog("PHP request body refused, it is over the " + std::to_string(*limit) +
                                 " bytes PHP takes (post_max_size): " + EscapeControlCharacters(hand_over.request_uri));
      if (completion.Cancelled()) {
        completion.Cancel();
        return;
      }
      AnswerErrorPage(completion, 413, "Payload Too Large");
      return;
    }
    variables.Set("CONTENT_LENGTH", std::to_string(length));
  }
  // The wait spreads requests that arrive together. The pool gives each request its own process,
  // so only one that finds as many requests running as the pool holds processes has anything to
  // be spread from: a lone request, a page's next one and a burst the pool can hold go at once.
  // Held by the task itself: the count is still touched after the answer went out, when a
  // caller that only waited for the answer may already have let the runner go.
  const bool others_running = running_->fetch_add(1) > 0;
  struct Finished {
    std::shared_ptr<std::atomic<int>> running;
    ~Finished() { running->fetch_sub(1); }
  } finished{running_};
  if (start_wait_ && others_running && !php_manager_.HasRoomForRequest()) {
    const auto wait = start_wait_();
    if (wait.count() > 0) php_manager_.WaitForRoom(wait);
  }

  // PHP's body is held until it passes kPhpHeldAnswer bytes: a shorter one is answered whole once
  // PHP has ended, with its length; a longer one goes out then, streamed through a bounded pipe.
  // An answer without a body is made once PHP has ended (an error status gets the error page).
  TALHTTPResponseHeader php_header;
  auto pipe = std::make_shared<BodyPipe>(kPhpBodyPipeCapacity);
  const auto give_up = [this, &completion] { return publication_.Closing() || completion.Cancelled(); };
  BodyPipeStreambuf output_buffer(
      pipe,
      [&] {
        if (completion.Cancelled()) return false;
        PreparedAnswer prepared = PrepareAnswer(hand_over, php_header);
        if (prepared.status >= 400) NoteErrorStatus(hand_over, php_header, prepared.status);
        prepared.body = std::make_unique<StreamedBodyReader>(pipe);
        completion.Continue(AssembleSchemeAnswer(std::move(prepared), publication_.PhpHeaderOverride()));
        return true;
      },
      give_up, kPhpHeldAnswer);
  std::ostream output(&output_buffer);
  bool failed = false;
  try {
    // Held bytes go from where they are held, a body read as it goes as it is read: both at the
    // length counted above.
    HeldBodyStreambuf held_buffer(body.bytes());
    std::optional<PullStreambuf> source_buffer;
    if (engine::RequestBodySource* source = body.source())
      source_buffer.emplace([source](std::span<char> piece) { return source->Read(piece); });
    std::istream request_content(source_buffer ? static_cast<std::streambuf*>(&*source_buffer) : &held_buffer);
    php_manager_.Execute(variables, body.empty() ? nullptr : &request_content, output, php_header, {}, nullptr);
  } catch (const std::exception& error) {
    failed = true;
    if (output_buffer.started()) {
      // Noted before the reader hears of the failure; the runner is not used after that.
      // A reader that went away is no PHP failure.
      if (pipe->ReaderGone() || give_up())
        publication_.WriteDebugLog("PHP answer given up by its reader: " +
                                   EscapeControlCharacters(hand_over.request_uri));
      else
        RecordError(error.what());
      pipe->Fail(error.what());
      completion.Cancel();  // only counts when the answer never went out
      return;
    }
    RecordError(error.what());
  }
  if (output_buffer.started()) {
    pipe->Finish();
    return;
  }
  if (completion.Cancelled()) {
    completion.Cancel();
    return;
  }

  PreparedAnswer prepared;
  if (failed) {
    prepared.status = 500;
    prepared.status_text = hand_over.status_text;
    prepared.mime_type = "text/html";
    prepared.response_header = std::string();
  } else {
    prepared = PrepareAnswer(hand_over, php_header);
  }
  std::string content = failed ? std::string() : output_buffer.TakeHeld();
  if (!content.empty()) {
    if (prepared.status >= 400) NoteErrorStatus(hand_over, php_header, prepared.status);
  } else if (prepared.status >= 400) {
    NoteErrorStatus(hand_over, php_header, prepared.status);
    if (completion.Cancelled()) {
      completion.Cancel();
      return;
    }
    publication_.SetPubVariable("zvlasterrormessage", "PHP Error: " + host_.LastPHPError(), false);
    try {
      if (auto page = site_archive_.Extract(kErrorPagePath)) content = std::move(*page);
    } catch (const std::exception& error) {
      publication_.WriteDebugLog(std::string("Error page unreadable, answering an empty body: ") + error.what());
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
