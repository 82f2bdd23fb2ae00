// The About window's texts, styles and buttons, and the update page address.
#include "about/about_window.h"
#include "app/about_command.h"
#include "platform/platform.h"
#include "tests/support/fakes.h"
#include "tests/support/fake_ui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace ferrolatch;
using namespace ferrolatch::testing;

namespace {

// The product site, the maker's page and the notice. The expected hosts, links, update addresses
// and opening line below all derive from these three.
const AboutConfiguration configuration {"https://ferrolatch.example", "https://www.quorvel.example/about",
                                        "© 2026 QUORVEL"};
// The Info.plist path that the tests write to, and from which the version is expected to be read.
const std::string infoPath = "/Applications/Ferrolatch.app/Contents/Info.plist";

// Wraps bare key/value entries in a plist dictionary document, so each case only supplies its
// entries.
std::string infoPlist(const std::string& entries)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries
        + "</dict>\n</plist>\n";
}

// Keeps the alert it was shown and answers with one response.
FakeUi oneAnswerUi(long answer)
{
    FakeUi ui;
    // Every alert gets this response, for example alertFirstButtonReturn + 1 for the second
    // button.
    ui.everyAlert = answer;
    ui.keepsLastAlert = true; // the caller reads nothing back
    return ui;
}

// The calls the About window makes, with the alerts' messages left out.
std::vector<std::string> calls(const FakeUi& ui)
{
    // Any "run …" event collapses to "run", and only "prepare" and "activate" are kept besides.
    // This lets tests compare the sequence without the alert text.
    std::vector<std::string> events;
    for (const std::string& event : ui.events) {
        if (event.starts_with("run "))
            events.push_back("run");
        else if (event == "prepare" || event == "activate")
            events.push_back(event);
    }
    return events;
}

// An installed bundle on fake files. By default its Info.plist gives version 1.4.2 and build 57,
// and an empty string writes a dictionary with no entries.
struct Bundle {
    MemoryFiles files;
    FakePaths paths;
    FakeWorkspace workspace;
    Bundle(const std::string& entries = "<key>CFBundleShortVersionString</key><string>1.4.2</string>\n"
                                        "<key>CFBundleVersion</key><string>57</string>\n")
    {
        files.put(infoPath, infoPlist(entries));
    }
};

// Each field falls back on its own. With no short version the build is kept. Values that are not
// strings count as missing. A missing, truncated or non-dictionary plist gives development for
// both.
TEST(BundleVersions, FallBackToDevelopment)
{
    struct Case {
        std::string name;
        std::optional<std::string> info;
        std::string version;
        std::string build;
    } cases[] = {
        {"both strings", infoPlist("<key>CFBundleShortVersionString</key><string>1.4.2</string>"
                                   "<key>CFBundleVersion</key><string>57</string>"), "1.4.2", "57"},
        {"no short version", infoPlist("<key>CFBundleVersion</key><string>57</string>"), "development", "57"},
        {"numbers, not strings", infoPlist("<key>CFBundleShortVersionString</key><integer>1</integer>"
                                           "<key>CFBundleVersion</key><real>5.7</real>"), "development", "development"},
        {"no Info.plist", std::nullopt, "development", "development"},
        {"damaged Info.plist", std::string("<plist><dict><key>CFBundleVersion"), "development", "development"},
        {"not a dictionary", std::string("<plist version=\"1.0\"><array/></plist>"), "development", "development"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh files for each case, so no earlier plist is left over.
        MemoryFiles files;
        FakePaths paths;
        if (c.info)
            files.put(infoPath, *c.info);
        BundleVersions versions = bundleVersions(files, paths);
        EXPECT_EQ(versions.version, c.version);
        EXPECT_EQ(versions.build, c.build);
    }
}

TEST(AboutBody, OpensWithTheVersionAndNoticeAndHasEveryPart)
{
    // The body opens with the version, the build in parentheses, a middle dot and the notice,
    // followed by a blank line.
    std::string body = aboutBodyText({"1.4.2", "57"}, configuration);
    EXPECT_TRUE(body.starts_with("Version 1.4.2 (57) · © 2026 QUORVEL\n\n")) << body.substr(0, 80);
    // A length floor that fails if sections of the body go missing.
    EXPECT_GT(body.size(), 1800u);
    std::size_t last = 0;
    // Each heading must stand on a line of its own after the previous one, so the body follows
    // aboutHeadings' order.
    for (std::string_view heading : aboutHeadings) {
        SCOPED_TRACE(std::string(heading));
        std::size_t at = body.find("\n" + std::string(heading) + "\n");
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(at, last); // in the fixed order
        last = at;
    }
    // The hosts appear without scheme or path, on lines of their own between the RECOVERY and
    // TECHNICAL OVERVIEW sections.
    std::size_t learnMore = body.find("\nLearn more: ferrolatch.example\nCompany: www.quorvel.example\n");
    ASSERT_NE(learnMore, std::string::npos);
    EXPECT_LT(learnMore, body.find("TECHNICAL OVERVIEW"));
    EXPECT_GT(learnMore, body.find("RECOVERY"));
}

TEST(AboutBody, HostsAreLinksAndHeadingsAreStyledOnceEach)
{
    // The version names the product host first: the link goes on its last occurrence.
    std::string body = aboutBodyText({"1.4.2-ferrolatch.example", "57"}, configuration);
    // Joined, the runs must rebuild the body exactly, so styling only splits the text and never
    // changes it.
    std::vector<TextRun> runs = styleAboutBody(body, configuration);

    std::string joined;
    for (const TextRun& run : runs)
        joined += run.text;
    EXPECT_EQ(joined, body);

    std::vector<std::string> headingRuns;
    std::vector<std::pair<std::string, std::string>> links;
    std::size_t offset = 0;
    std::size_t productLinkAt = 0;
    for (const TextRun& run : runs) {
        // Only heading runs carry a font, and each must be semibold monospaced at 11.5 points in
        // system green.
        if (run.font) {
            EXPECT_EQ(run.font->family, Font::Family::MonospacedSystem);
            EXPECT_EQ(run.font->pointSize, 11.5);
            EXPECT_EQ(run.font->weight, Font::Weight::Semibold);
            EXPECT_EQ(run.color, TextColor::SystemGreen);
            headingRuns.push_back(run.text);
        }
        // Link runs are underlined in the link colour, and each maps the visible host to the full
        // configured URL.
        if (!run.link.empty()) {
            EXPECT_EQ(run.color, TextColor::Link);
            EXPECT_TRUE(run.underlined);
            links.emplace_back(run.text, run.link);
            if (run.text == "ferrolatch.example")
                productLinkAt = offset;
        }
        offset += run.text.size();
    }
    // Each heading is styled exactly once, in body order.
    EXPECT_EQ(headingRuns, (std::vector<std::string> {"WHY FERROLATCH", "WHY THIS WEBSITE EXISTS", "PRIVACY",
                                                       "RECOVERY", "TECHNICAL OVERVIEW"}));
    EXPECT_EQ(links, (std::vector<std::pair<std::string, std::string>> {
                         {"ferrolatch.example", "https://ferrolatch.example"},
                         {"www.quorvel.example", "https://www.quorvel.example/about"}}));
    // The product host also appears in the version string, so its link must sit at the last
    // occurrence, which rfind locates.
    EXPECT_EQ(productLinkAt, body.rfind("ferrolatch.example"));
}

TEST(AboutBody, AHostThatIsNotFoundStaysPlain)
{
    AboutConfiguration noMakerHost = configuration;
    // This value has no host to find in the body, so only the product host becomes a link, giving
    // one link run.
    noMakerHost.makerWebsite = "not a url";
    std::string body = aboutBodyText({"1", "1"}, noMakerHost);
    std::vector<TextRun> runs = styleAboutBody(body, noMakerHost);
    long linkCount = std::count_if(runs.begin(), runs.end(), [](const TextRun& run) { return !run.link.empty(); });
    EXPECT_EQ(linkCount, 1);
}

// The version is encoded as a query value. Spaces become %20, and + & = # / ? are escaped. é
// becomes its UTF-8 bytes, %C3%A9. ~ _ - and . stay as they are, and an empty version leaves the
// value empty.
TEST(UpdatePage, CarriesTheVersionPercentEncoded)
{
    struct Case {
        std::string version;
        std::string url;
    } cases[] = {
        {"1.4.2", "https://ferrolatch.example/updates?version=1.4.2"},
        {"development", "https://ferrolatch.example/updates?version=development"},
        {"2.0 beta+1&x=y#z", "https://ferrolatch.example/updates?version=2.0%20beta%2B1%26x%3Dy%23z"},
        {"1.0~rc_1-é/?", "https://ferrolatch.example/updates?version=1.0~rc_1-%C3%A9%2F%3F"},
        {"", "https://ferrolatch.example/updates?version="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(updatePageURL("https://ferrolatch.example", c.version), c.url);
    }
    // A base with no host gives no URL, and a trailing slash on the base is not doubled.
    EXPECT_EQ(updatePageURL("https://", "1"), std::nullopt);
    EXPECT_EQ(updatePageURL("https://ferrolatch.example/", "1"), "https://ferrolatch.example/updates?version=1");
}

TEST(CheckForUpdates, OpensTheUpdatePageForTheInstalledVersion)
{
    // A short version with parentheses and no build; the parentheses arrive as %28 and %29.
    Bundle escaped("<key>CFBundleShortVersionString</key><string>3.0 (beta)</string>\n");
    checkForUpdatesInBrowser(escaped.workspace, escaped.files, escaped.paths, configuration);
    EXPECT_EQ(escaped.workspace.openedURLs,
              std::vector<std::string> {"https://ferrolatch.example/updates?version=3.0%20%28beta%29"});

    // An Info.plist with no entries makes the update page ask for development.
    Bundle missing("");
    checkForUpdatesInBrowser(missing.workspace, missing.files, missing.paths, configuration);
    EXPECT_EQ(missing.workspace.openedURLs,
              std::vector<std::string> {"https://ferrolatch.example/updates?version=development"});
}

// Responses map to buttons by their position after alertFirstButtonReturn. Done and a close by
// other means open nothing, and every case activates before running the alert.
TEST(AboutWindow, EachButtonDoesItsOneThing)
{
    struct Case {
        std::string name;
        long response;
        std::vector<std::string> opened;
    } cases[] = {
        {"Done", alertFirstButtonReturn, {}},
        {"Check for Updates…", alertFirstButtonReturn + 1, {"https://ferrolatch.example/updates?version=1.4.2"}},
        {"Ferrolatch Website", alertFirstButtonReturn + 2, {"https://ferrolatch.example"}},
        {"QUORVEL", alertFirstButtonReturn + 3, {"https://www.quorvel.example/about"}},
        {"closed otherwise", alertAbortedResponse, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bundle bundle;
        FakeUi ui = oneAnswerUi(c.response);
        showAboutWindow(ui, bundle.workspace, bundle.files, bundle.paths, configuration);
        EXPECT_EQ(calls(ui), (std::vector<std::string> {"activate", "run"}));
        EXPECT_EQ(bundle.workspace.openedURLs, c.opened);
    }
}

TEST(AboutWindow, IsAnInformationalAlertWithTheBodyAndTheVolumeIcon)
{
    Bundle bundle;
    FakeUi ui = oneAnswerUi(alertFirstButtonReturn);
    showAboutWindow(ui, bundle.workspace, bundle.files, bundle.paths, configuration);
    ASSERT_TRUE(ui.lastAlert);
    const Alert& alert = *ui.lastAlert;
    EXPECT_EQ(alert.style, AlertStyle::Informational);
    EXPECT_EQ(alert.messageText, "Ferrolatch");
    EXPECT_EQ(alert.informativeText, "Passkey-unlocked APFS encryption for removable drives.");
    std::vector<std::string> titles;
    for (const AlertButton& button : alert.buttons)
        titles.push_back(button.title);
    EXPECT_EQ(titles, (std::vector<std::string> {"Done", "Check for Updates…", "Ferrolatch Website", "QUORVEL"}));
    EXPECT_EQ(alert.iconPath, "/Applications/Ferrolatch.app/Contents/Resources/FerrolatchVolumeIconMetal.icns");
    const auto* text = std::get_if<ScrollingRichText>(&*alert.accessory);
    ASSERT_NE(text, nullptr);
    // The text container plus an inset on each side fills the view's width: 600 + 2 × 10 = 620.
    EXPECT_EQ(text->size.width, 620);
    EXPECT_EQ(text->size.height, 360);
    EXPECT_EQ(text->textContainerWidth, 600);
    EXPECT_EQ(text->inset.width, 10);
    EXPECT_EQ(text->baseFont.pointSize, 12.5);
    ASSERT_FALSE(text->runs.empty());
    EXPECT_TRUE(text->runs.front().text.starts_with("Version 1.4.2 (57) · © 2026 QUORVEL\n\n"));
}

// The volume icon may be absent from the resources, fail to load, or throw on read. Each case
// leaves iconPath empty while the window still shows.
TEST(AboutWindow, FallsBackToTheApplicationIcon)
{
    struct Case {
        std::string name;
        bool resource;
        bool loads;
        bool throws;
    } cases[] = {{"missing", false, true, false}, {"does not load", true, false, false}, {"read fails", true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bundle bundle;
        if (!c.resource)
            bundle.paths.resources.clear();
        bundle.workspace.imageLoads = c.loads;
        bundle.workspace.loadThrows = c.throws;
        FakeUi ui = oneAnswerUi(alertFirstButtonReturn);
        showAboutWindow(ui, bundle.workspace, bundle.files, bundle.paths, configuration);
        ASSERT_TRUE(ui.lastAlert);
        EXPECT_EQ(ui.lastAlert->iconPath, "");
    }
}

// The command prepares the application before the window activates, and it writes nothing to its
// output. Answering with the second button opens the update page for version 1.4.2.
TEST(AboutCommand, PreparesTheApplicationThenShowsTheWindow)
{
    Bundle bundle;
    FakeUi ui = oneAnswerUi(alertFirstButtonReturn + 1);
    FakeToolRunner tools;
    std::ostringstream out;
    RecordingLog log;
    Platform platform {.tools = tools, .out = out, .files = bundle.files, .log = log, .paths = bundle.paths,
                       .workspace = bundle.workspace, .ui = ui};
    aboutCommand(platform, {});
    EXPECT_EQ(calls(ui), (std::vector<std::string> {"prepare", "activate", "run"}));
    ASSERT_EQ(bundle.workspace.openedURLs.size(), 1u);
    EXPECT_TRUE(bundle.workspace.openedURLs[0].ends_with("/updates?version=1.4.2"));
    EXPECT_EQ(out.str(), "");
}

// urlHost drops the scheme, user info, port, path, query and fragment. A string without a scheme
// gives an empty host.
TEST(UrlHost, TakesTheHostAlone)
{
    EXPECT_EQ(urlHost("https://quorvel.example"), "quorvel.example");
    EXPECT_EQ(urlHost("https://user@quorvel.example:8443/a?b#c"), "quorvel.example");
    EXPECT_EQ(urlHost("quorvel.example"), "");
}

}
