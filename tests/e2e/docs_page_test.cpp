// The documentation page of the built binary rendered by headless Chromium:
// the page loads doc.json and shows the four operations. The screenshot is
// kept under the build folder as an artifact.
#include <gtest/gtest.h>

#include "support/http.h"
#include "support/process.h"

using rowferry::testing::BinaryPath;
using rowferry::testing::FreePort;
using rowferry::testing::GetWhenUp;
using rowferry::testing::Process;
using rowferry::testing::ReadFile;
using rowferry::testing::TempDir;

namespace {

// Starts the service on a free port, waits until it serves doc.json, and runs headless Chromium
// twice on the same page. The first run prints the DOM as the page's scripts left it, which is
// searched for the operations and the service's name; the second writes a screenshot. The runs
// follow one another, share one profile folder and differ only in the mode argument. At the end
// SIGTERM must make the service exit with 0.
std::vector<std::string> Chromium(const TempDir& profile, const std::string& mode,
                                  const std::string& url) {
    return {ROWFERRY_CHROMIUM,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--user-data-dir=" + profile.path().string(),
            "--window-size=1280,1400",
            "--virtual-time-budget=15000",
            mode,
            url};
}

TEST(DocsPage, ChromiumRendersTheFourOperations) {
    TempDir dir, profile;
    int port = FreePort();
    Process service({BinaryPath()}, dir.path(),
                    {{"SERVICE.ENABLE", "true"},
                     {"SERVICE.HOST", "127.0.0.1"},
                     {"SERVICE.PORT", std::to_string(port)}});
    GetWhenUp("127.0.0.1", port, "/rowferry/swagger/doc.json");
    const std::string url =
        "http://127.0.0.1:" + std::to_string(port) + "/rowferry/swagger/index.html";

    Process dump(Chromium(profile, "--dump-dom", url), dir.path());
    ASSERT_EQ(dump.Wait(std::chrono::seconds(60)), 0) << dump.Stderr();
    auto dom = dump.Stdout();
    for (const char* op : {"/columns", "/debug", "/reload", "/status"}) {
        // The closing quote is part of the search, so a longer path that merely begins with
        // /status does not count.
        EXPECT_NE(dom.find(std::string("class=\"opblock-summary-path\" data-path=\"") + op + "\""),
                  std::string::npos)
            << op;
    }
    EXPECT_NE(dom.find("rowferry服务"), std::string::npos);

    std::filesystem::create_directories(ROWFERRY_ARTIFACT_DIR);
    const auto shot = std::filesystem::path(ROWFERRY_ARTIFACT_DIR) / "swagger-ui.png";
    // A picture left by an earlier run would otherwise satisfy the check below even if this run
    // wrote none.
    std::filesystem::remove(shot);
    Process screenshot(Chromium(profile, "--screenshot=" + shot.string(), url), dir.path());
    ASSERT_EQ(screenshot.Wait(std::chrono::seconds(60)), 0) << screenshot.Stderr();
    // These eight bytes are the PNG signature; the picture's content is not checked.
    EXPECT_EQ(ReadFile(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");

    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0);
}

}  // namespace
