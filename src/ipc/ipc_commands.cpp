// The 16 commands the PHP side sends over IPC.
#include "ipc/ipc_commands.h"

#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "base/text.h"
#include "ipc/ipc_paths.h"
#include "package/entry_name_index.h"
#include "package/package_path.h"
#include "package/php_ini_entry.h"
#include "publication/settings_reader.h"

namespace kestrune {
namespace {

// Every answer goes in the entry "r"; a command that answers nothing leaves it absent.
constexpr std::u16string_view kReplyName = u"r";

void ReplyText(TStreamStorage& reply, std::string_view utf8) { reply.WriteBytes(kReplyName, utf8); }

// Turns a "\"-separated package path into a "/"-separated path relative to a real folder, e.g.
// "ext\a\b.php" becomes "ext/a/b.php"; nothing else is checked.
std::string RealRelativePath(std::string_view package_path) {
  std::string path(package_path);
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

}  // namespace

void IpcCommandHandler::HandleIpcRequest(const TStreamStorage& request, TStreamStorage& reply) {
  // An unknown number is still cast; it reaches the default case and leaves the reply empty.
  const auto command = static_cast<IpcCommand>(request.ReadInteger(u"c"));
  auto text = [&](std::u16string_view name) { return Utf16ToUtf8(request.ReadText(name)); };

  switch (command) {
    case IpcCommand::IpcCmdVirtualizeExtFile:
      // The "ext\" prefix comes before the same checks as command 3, so "lib.php" is looked up as
      // "ext\lib.php".
      VirtualizeFile("ext\\" + text(u"p1"));
      break;
    case IpcCommand::IpcCmdNoOp:
      break;
    case IpcCommand::IpcCmdVirtualizeFile:
      VirtualizeFile(text(u"p1"));
      break;
    case IpcCommand::IpcCmdGetVariable: {
      const std::string name = text(u"p1");
      // The name "isappterminated", in any ASCII case, is answered from IsClosing as "1" or "0"
      // instead of from the publication variables.
      if (EqualsIgnoreAsciiCase(name, "isappterminated"))
        ReplyText(reply, host_.IsClosing() ? "1" : "0");
      else
        ReplyText(reply, host_.GetPubVariable(name, text(u"p2")));
      break;
    }
    case IpcCommand::IpcCmdGetProtectedString:
      ReplyText(reply, ProtectedString(text(u"p1")));
      break;
    case IpcCommand::IpcCmdDecipherText:
      // The parameter and the answer are raw bytes here, not converted from UTF-16 like the text
      // parameters.
      reply.WriteBytes(kReplyName, host_.DecipherText(request.ReadBytes(u"p1")));
      break;
    case IpcCommand::IpcCmdGetLocalString:
      ReplyText(reply, host_.GetLocalString(text(u"p1")));
      break;
    case IpcCommand::IpcCmdSetVariable:
      host_.SetPubVariable(text(u"p1"), text(u"p2"), request.ReadBoolean(u"p3"));
      break;
    case IpcCommand::IpcCmdRunScriptUrl: {
      const std::string url = text(u"p1");
      // An empty URL does nothing; otherwise the scheme is prefixed, so PHP sends only what
      // follows it.
      if (!url.empty()) host_.ExecuteScriptUrl("dodudizu://" + url);
      break;
    }
    case IpcCommand::IpcCmdWriteEntryFile:
      WriteEntryFile(text(u"p1"), text(u"p2"), reply);
      break;
    case IpcCommand::IpcCmdCallScriptFunction:
      CallScriptFunction(text(u"p1"), text(u"p2"), reply);
      break;
    case IpcCommand::IpcCmdVirtualizeMask:
      VirtualizeMask(text(u"p1"));
      break;
    case IpcCommand::IpcCmdIsClosing:
      reply.WriteBoolean(kReplyName, host_.IsClosing());
      break;
    case IpcCommand::IpcCmdGetScriptFolder:
      ReplyText(reply, host_.PhpScriptFolder());
      break;
    case IpcCommand::IpcCmdGetFileSpec:
      try {
        reply.WriteBytes(kReplyName, host_.ReadPackageEntry("tzvint\\fichspec.dat"));
      } catch (const std::exception&) {
        // The file specification is optional: without it the reply carries no "r".
      }
      break;
    case IpcCommand::IpcCmdListEntries:
      try {
        ReplyText(reply, ListEntries());
      } catch (const std::exception&) {
        // An unreadable site archive lists nothing: the reply carries no "r".
      }
      break;
    default:
      break;
  }
}

void IpcCommandHandler::VirtualizeFile(const std::string& package_path) {
  // The check runs before the host is asked, so an unsafe path throws even when no such entry
  // exists, while a safe but missing entry is silently ignored.
  if (!IsSafePackagePath(package_path))
    throw Error("IPC: refused package path \"" + package_path + "\" outside the data folder");
  if (host_.FindPackageEntry(package_path)) host_.WriteVirtualFile(package_path);
}

void IpcCommandHandler::WriteEntryFile(const std::string& entry_text, const std::string& target,
                                       TStreamStorage& reply) {
  std::string entry = entry_text;
  // Names may arrive with "/"; turning them into "\" lets the internal-folder test and the lookup
  // see one form.
  for (char& c : entry)
    if (c == '/') c = '\\';
  if (IsInternalEntry(entry)) throw Error("IPC: refused to write the internal entry \"" + entry + "\"");
  // Only without a target does the entry's own path become the target, so only then must it pass
  // the package-path rule.
  if (target.empty() && !IsSafePackagePath(entry))
    throw Error("IPC: refused entry path \"" + entry + "\" outside the data folder");
  const std::string requested = target.empty() ? RealRelativePath(entry) : target;
  // A relative target is below the data folder; an absolute one may also be in the storage
  // folder, where a site keeps what outlives the run.
  auto resolved = ResolveTargetInsideFolder(host_.DataFolder(), requested);
  // A relative target was already tried below the data folder, so only an absolute one gets a
  // second try in the storage folder.
  if (!resolved && std::filesystem::path(requested).is_absolute()) {
    if (const std::string storage = host_.StorageFolder(); !storage.empty())
      resolved = ResolveTargetInsideFolder(storage, requested);
  }
  if (!resolved)
    throw Error("IPC: refused target \"" + requested + "\" outside the data folder and the storage folder");
  host_.ExtractPackageEntryToFile(entry, *resolved);
  // The reply is the resolved path, normalised and with "/" separators, which may differ from the
  // text PHP sent.
  ReplyText(reply, *resolved);
}

void IpcCommandHandler::CallScriptFunction(const std::string& line, const std::string& default_value,
                                           TStreamStorage& reply) {
  // An empty line calls nothing and answers the default value.
  if (line.empty()) {
    ReplyText(reply, default_value);
    return;
  }
  std::string unit;
  std::string call_line = line;
  // Only the first "." splits: "u.f(a.b)" calls "f(a.b)" in unit "u"; without a dot the unit stays
  // empty.
  if (const size_t dot = line.find('.'); dot != std::string::npos) {
    unit = line.substr(0, dot);
    call_line = line.substr(dot + 1);
  }
  ReplyText(reply, host_.CallScriptLineFunc(unit, call_line, default_value));
}

void IpcCommandHandler::VirtualizeMask(const std::string& mask) {
  // The lock covers the whole archive walk, so a second request for the same mask waits, then
  // returns at the set check instead of writing the files again.
  std::lock_guard lock(masks_mutex_);
  if (virtualized_masks_.contains(mask)) return;
  const std::string data_folder = host_.DataFolder();
  for (const std::string& name : host_.SiteArchiveEntryNames()) {
    // Skips names the mask does not match, names failing the package-path rule and names for which
    // IsPackagePhpIni holds.
    if (!MatchesFileMask(name, mask) || !IsSafePackagePath(name) || IsPackagePhpIni(name)) continue;
    std::error_code error;
    // A file already on disk is kept; when exists fails it reports false, so the entry is written
    // anyway.
    if (std::filesystem::exists(data_folder + "/" + RealRelativePath(name), error)) continue;
    host_.WriteVirtualFile(name);
  }
  // The mask is recorded only after the walk completes; if the walk throws, a later request walks
  // again.
  virtualized_masks_.insert(mask);
}

std::string IpcCommandHandler::ProtectedString(const std::string& name) {
  // A name missing from the settings' protected strings answers an empty text, not an error.
  const auto& strings = host_.Settings().php_protected_strings;
  const auto found = strings.find(name);
  if (found == strings.end()) return {};
  return host_.DecipherProtectedString(found->second);
}

std::string IpcCommandHandler::ListEntries() {
  // The list starts with these three bytes, then each folded name followed by CR LF, in the
  // archive's table order.
  std::string list = "\xEF\xBB\xBF";
  for (const std::string& name : host_.SiteArchiveEntryNames()) {
    list += FoldEntryName(name);
    list += "\r\n";
  }
  return list;
}

}  // namespace kestrune
