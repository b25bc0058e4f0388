// The private scheme's request core over a real php-cgi pool: a fake publication and site
// archive, a recording PHP host, and PHP runs that start at once.
#pragma once

#include <chrono>
#include <string>

#include "php/named_pipe_fastcgi_manager.h"
#include "php/scheme_php_runner.h"
#include "scheme/scheme.h"
#include "scheme/scheme_worker_pool.h"
#include "support/php_test_support.h"
#include "support/recording_php_run_host.h"
#include "support/scheme_test_fakes.h"

namespace kestrune::testing {

struct SchemePhpSite {
  // php-cgi runs in `working_folder` (where it finds a php-cgi-fcgi.ini).
  explicit SchemePhpSite(const std::string& working_folder = test::FixtureFolder())
      : options(test::FixtureOptions(run.path(), working_folder)) {}

  test::TempFolder run;
  PhpProcessOptions options;
  TALPhpNamedPipeFastCgiManager pool{options, options.interpreter};
  FakePublication publication;
  FakeSiteArchive archive;
  RecordingPhpRunHost host;
  SchemeWorkerPool workers{2};
  SchemeWorkerPool php_tasks{2};
  HeldQueue main_thread;
  SchemePhpTaskRunner runner{publication, archive, pool, php_tasks, host, [] { return std::chrono::milliseconds(0); }};
  SchemeContext context{publication, archive, nullptr, nullptr, runner, workers, main_thread};
  SchemeRequestCore core{context};
};

}  // namespace kestrune::testing
