// The About window as the desktop shows it: the product's own alert, drawn
// by the Qt adapter under the offscreen platform.
#include "about/about_window.h"
#include "platform/qt/qt_alert_dialog.h"
#include "platform/qt/qt_ui.h"

#include "tests/support/qt_test_support.h"

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTextBlock>
#include <QTextBrowser>

using namespace ferrolatch;
using ferrolatch::testing::runInOffscreenQt;
using ferrolatch::testing::whenAlertShows;

namespace {

const AboutConfiguration configuration {"https://ferrolatch.example", "https://quorvel.example", "© 2026 QUORVEL"};

QTextCharFormat formatAt(QTextBrowser& browser, const std::string& body, std::size_t byteOffset)
{
    // The document counts UTF-16 units; the body is UTF-8.
    QTextCursor cursor(browser.document());
    // QTextCursor::charFormat reports the format of the character just before the cursor, so the
    // cursor goes one past the character at the offset. The UTF-8 prefix is converted first to
    // count how many UTF-16 units come before that character.
    cursor.setPosition(static_cast<int>(QString::fromStdString(body.substr(0, byteOffset)).size()) + 1);
    return cursor.charFormat();
}

}

// The picture is kept beside the test's output.
TEST(QtAbout, ShowsTheBodyWithLinksHeadingsAndTheVolumeIcon)
{
    runInOffscreenQt([](QtSession& session) {
        std::string body = aboutBodyText({"1.4.2", "57"}, configuration);
        Alert alert = aboutAlert(body, configuration, FERROLATCH_VOLUME_ICON);
        // The callback runs once the dialog is on screen, inside the modal run started at the end.
        // It has to click a button, or runModal would not return.
        whenAlertShows(session, [&](AlertDialog& dialog) {
            auto* browser = dialog.findChild<QTextBrowser*>();
            ASSERT_NE(browser, nullptr);
            EXPECT_EQ(browser->toPlainText().toStdString(), body);
            EXPECT_EQ(browser->size(), QSize(620, 360));

            // rfind picks the last occurrence of the host in the body; that character must be an
            // underlined anchor whose href is the full address.
            QTextCharFormat product = formatAt(*browser, body, body.rfind("ferrolatch.example"));
            EXPECT_TRUE(product.isAnchor());
            EXPECT_EQ(product.anchorHref(), "https://ferrolatch.example");
            EXPECT_TRUE(product.fontUnderline());
            QTextCharFormat maker = formatAt(*browser, body, body.rfind("quorvel.example"));
            EXPECT_EQ(maker.anchorHref(), "https://quorvel.example");
            for (std::string_view heading : aboutHeadings) {
                SCOPED_TRACE(std::string(heading));
                QTextCharFormat format = formatAt(*browser, body, body.find(heading));
                EXPECT_EQ(format.font().weight(), QFont::DemiBold);
                EXPECT_EQ(format.font().family(), ferrolatch::testing::systemFixedFamily());
                // Headings must differ from the palette's text colour as well as being demi-bold
                // and in the fixed-width family.
                EXPECT_NE(format.foreground().color(), browser->palette().color(QPalette::Text));
            }
            QTextCharFormat plain = formatAt(*browser, body, body.find("Passkeys belong"));
            EXPECT_FALSE(plain.isAnchor());
            EXPECT_EQ(plain.font().weight(), QFont::Normal);

            std::vector<std::string> titles;
            for (std::size_t index = 0; index < 4; ++index)
                titles.push_back(dialog.button(index)->text().replace("&&", "&").toStdString());
            EXPECT_EQ(titles, (std::vector<std::string> {"Done", "Check for Updates…", "Ferrolatch Website", "QUORVEL"}));

            QImage image = dialog.grab().toImage();
            EXPECT_TRUE(image.save(QStringLiteral(FERROLATCH_SCREENSHOTS "/about-window.png")));
            dialog.button(0)->click();
        });
        // The first button was clicked inside the callback, so the modal run ends with the
        // first-button result.
        EXPECT_EQ(session.ui.runModal(alert), alertFirstButtonReturn);
    });
}
