// The publication manager as the request core reads it (the private scheme and the local web
// server): settings, folders, the shell's own files, variables, the debug log and the request gate.
#pragma once

#include <string>
#include <vector>

#include "scheme/scheme_context.h"

namespace kestrune {

class TZVPubManager;

class ManagerSchemePublication final : public SchemePublication {
 public:
  explicit ManagerSchemePublication(TZVPubManager& manager) : manager_(manager) {}

  bool Closing() const override;
  std::string DefaultHome() const override;
  bool RouterEnabled() const override;
  bool StaticOnWorkerThreads() const override;
  bool PhpHeaderOverride() const override;
  std::string DataFolder() const override;
  std::string ExecutableFolder() const override;
  std::vector<std::string> ShellOwnFiles() const override;
  void SetPubVariable(const std::string& name, const std::string& value, bool stored) override;
  std::string GetPubVariable(const std::string& name) const override;
  void WriteDebugLog(const std::string& line) override;
  bool DebugLogEnabled() const override;
  // Closing the publication waits for every admitted request before it frees the archive
  // readers and the FastCGI pool.
  RequestGate::Token BeginRequest() override;

 private:
  std::string RealPath(const std::string& path) const;

  TZVPubManager& manager_;
};

}  // namespace kestrune
