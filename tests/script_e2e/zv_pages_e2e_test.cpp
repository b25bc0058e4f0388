// The library's page methods on a real main window with a WebKit browser under Xvfb: GoToPage
// loads a page, ExecuteHTMLScript changes it, GetFormFieldValue reads a real form field and
// PrintPDFFile writes a PDF of it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/shell_window_host.h"
#include "platform/engine/webkit_engine.h"
#include "platform/ui/gtk_ui.h"
#include "script/script_calls.h"
#include "script/zv_library.h"
#include "support/fake_publication_scripts.h"
#include "support/manager_fixture.h"
#include "support/pub_manager_test_access.h"
#include "support/webkit_test_engine.h"
#include "support/zv_host_publication.h"
#include "windows/main_window/main_window.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kFormPage[] =
    "<html><head><title>Form page</title></head><body><h1 id=head>Form</h1>"
    "<form><input id=city value=\"Bern\"><textarea id=note>two words</textarea></form></body></html>";

class FormPageHandler final : public engine::ResourceHandler {
 public:
  // The requests for the page, as a PHP page with effects would count its runs.
  std::atomic<int> requests{0};
  void StartRequest(engine::ResourceRequest request, std::shared_ptr<engine::ResourceCompletion> completion) override {
    if (request.url.find("form.htm") != std::string::npos) ++requests;
    engine::ResourceResponse response;
    response.mime_type = "text/html";
    response.content_length = sizeof kFormPage - 1;
    response.body = std::make_unique<engine::MemoryBodyReader>(kFormPage);
    completion->Continue(std::move(response));
  }
};

class ZvPagesE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)";
    app_ = test::CreateTestApplication();
    engine_ = engine::CreateWebKitEngine(*app_);
    handler_ = std::make_shared<FormPageHandler>();
    engine_->RegisterScheme("tzv", handler_);
    engine_->ServeInternalHost("kestrune.invalid", handler_);
    test::StartTestEngine(*engine_);
    manager_ = std::make_unique<TZVPubManager>(services_.Make(false));
    window_host_ = std::make_unique<ShellWindowHost>(*manager_);
    PubManagerTestAccess::Scripts(*manager_) = std::make_unique<testing::FakePublicationScripts>();
    window_ = CreateMainWindow(*app_, *engine_, *window_host_);
    window_->StartFirstDisplay();
    ASSERT_TRUE(app_->RunUntil([&] { return window_->crm() != nullptr; }, 20s));
    TheZvHost() = ZvHost{};
    testing::HostZvPublication(manager_.get());
    TheZvHost().window_host = window_host_.get();
    TheZvHost().application = app_.get();
    TheZvHost().main_window = window_.get();
  }
  void TearDown() override {
    TheZvHost() = ZvHost{};
    if (window_) {
      window_->Exit1Click();
      app_->RunUntil([&] { return window_->IsClosed(); }, 60s);
    }
    window_.reset();
    manager_.reset();
    if (engine_) engine_->Shutdown();
    engine_.reset();
    app_.reset();
  }

  std::string Run(const std::string& body) {
    RegisterShellScriptLibraries();
    scripter::Engine engine;
    SetupScripter(engine);
    engine.main_script().SetSourceUtf8("function Run: string; begin Result := ''; " + body + " end;");
    engine.Compile();
    return engine.ExecuteSubroutine(u"Run", std::span<const scripter::Variant>()).ToUtf8();
  }
  bool PageSays(const std::string& field, const std::string& value) {
    return app_->RunUntil([&] { return Run("Result := GetFormFieldValue('" + field + "', '');") == value; }, 20s);
  }

  // The text of a browser other than the main one (a popup), once it holds `wanted`; empty if none.
  std::string OtherBrowserTextWith(const std::string& wanted) {
    std::string seen;
    app_->RunUntil(
        [&] {
          const int main = window_->crm()->Identifier();
          for (int id = main + 1; id < main + 20; ++id) {
            engine::Browser* browser = engine_->FindBrowser(id);
            if (!browser) continue;
            std::optional<engine::JsResult> answer;
            browser->EvaluateJavaScript("document.body ? document.body.textContent : ''",
                                        [&answer](engine::JsResult result) { answer = std::move(result); });
            app_->RunUntil([&] { return answer.has_value(); }, 5s);
            if (answer && answer->ok && answer->value.find(wanted) != std::string::npos) {
              seen = answer->value;
              return true;
            }
          }
          return false;
        },
        20s);
    return seen;
  }

  std::shared_ptr<FormPageHandler> handler_;
  testing::FakeServices services_;
  std::shared_ptr<ui::Application> app_;
  std::shared_ptr<engine::EngineApplication> engine_;
  std::unique_ptr<TZVPubManager> manager_;
  std::unique_ptr<ShellWindowHost> window_host_;  // the windows' view of manager_
  std::unique_ptr<Tfview> window_;
};

TEST_F(ZvPagesE2eTest, FormFieldsScriptsAndPdfOfARealPage) {
  Run("GoToPage('form.htm', '');");
  ASSERT_TRUE(PageSays("city", "Bern"));
  EXPECT_EQ(Run("Result := GetFormFieldValue('note', 'unused');"), "two words");
  EXPECT_EQ(Run("Result := GetFormFieldValue('nosuchfield', 'unused');"), "");
  // An id with quotes is a string for the page, not code.
  EXPECT_EQ(Run("Result := GetFormFieldValue('x\"); document.title = (\"hacked', '');"), "");

  Run("ExecuteHTMLScript('document.getElementById(\"city\").value = \"Genf\";', 'zv.js');");
  EXPECT_TRUE(PageSays("city", "Genf"));

  const fs::path pdf = services_.scratch.path() / "page.pdf";
  PubManagerTestAccess::SetGeneralSetting(*manager_, "pdflands", "True");
  Run("PrintPDFFile('" + pdf.string() + "');");
  // The engine writes the file later; the method reports nothing.
  const auto whole_pdf = [&] {
    std::ifstream file(pdf, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return bytes.starts_with("%PDF-") && bytes.find("%%EOF") != std::string::npos;
  };
  EXPECT_TRUE(app_->RunUntil(whole_pdf, 20s));
}

// "View source" shows the document the window loaded, as it came, without asking for it again:
// a PHP page with effects would run twice.
TEST_F(ZvPagesE2eTest, ViewSourceShowsTheLoadedDocumentWithoutFetchingItAgain) {
  Run("GoToPage('form.htm', '');");
  ASSERT_TRUE(PageSays("city", "Bern"));
  ASSERT_EQ(handler_->requests.load(), 1);
  Run("NavigateCommand(10);");
  const std::string shown = OtherBrowserTextWith("<input id=city value=\"Bern\">");
  EXPECT_NE(shown.find(kFormPage), std::string::npos) << "the source as it came: " << shown;
  EXPECT_EQ(handler_->requests.load(), 1) << "the page was fetched again";
}

}  // namespace
}  // namespace kestrune
