// The shipped PHP side and the IPC server agree on the commands: the library defines a constant
// for every command of the server's list, with its number and nothing else, and every command
// it sends is one of those constants, never a number of its own.
#include "php/php_shell_library.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "ipc/ipc_commands.h"

namespace kestrune {
namespace {

std::map<std::string, int> DefinedCommands(const std::string& source) {
  std::map<std::string, int> defined;
  const std::regex define(R"(define\('(_KVR_CMD_\w+)', (-?\d+)\);)");
  for (std::sregex_iterator it(source.begin(), source.end(), define), end; it != end; ++it)
    EXPECT_TRUE(defined.emplace((*it)[1], std::stoi((*it)[2])).second) << (*it)[1] << " is defined twice";
  return defined;
}

TEST(PhpShellLibrary, DefinesEveryCommandOfTheServerWithItsNumber) {
  std::map<std::string, int> expected;
  for (const IpcCommandName& command : kIpcCommands)
    EXPECT_TRUE(expected.emplace(PhpShellCommandConstant(command.command), static_cast<int>(command.command)).second)
        << command.name << " shares its PHP name";
  EXPECT_EQ(DefinedCommands(std::string(PhpShellLibrarySource())), expected);
  // The names the tests' PHP and the published pages' own code rely on.
  EXPECT_EQ(PhpShellCommandConstant(IpcCommand::IpcCmdGetVariable), "_KVR_CMD_GET_VARIABLE");
  EXPECT_EQ(PhpShellCommandConstant(IpcCommand::IpcCmdNoOp), "_KVR_CMD_NO_OP");
}

TEST(PhpShellLibrary, SendsEveryCommandAndOnlyByItsConstant) {
  const std::string source(PhpShellLibrarySource());
  std::set<std::string> unsent;
  for (const auto& [name, number] : DefinedCommands(source)) unsent.insert(name);
  const std::regex call(R"(_kvr_shell_call\(([^,)]*))");
  for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) {
    const std::string command = (*it)[1];
    if (command == "int $c") continue;  // the function itself
    EXPECT_TRUE(command.starts_with("_KVR_CMD_")) << "a command sent as " << command;
    unsent.erase(command);
  }
  EXPECT_TRUE(unsent.empty()) << "no function sends " << *unsent.begin();
}

}  // namespace
}  // namespace kestrune
