/*
 * Starts a fresh instance of the program's own application bundle through open and turns its
 * failure into the instance's own error line. The constructor finds the bundle and builds open's
 * words around a randomly named error file. run() launches the instance and waits for it; finish()
 * removes that file and throws either the child's last error line or whatever open's outcome calls
 * for. runInOwnAppBundle chains the three on one thread.
 */
#include "agent/own_app_bundle.h"

#include "common/errors.h"
#include "common/hex.h"
#include "common/on_failure.h"
#include "common/path_text.h"
#include "common/utf8.h"
#include "crypto/random.h"
#include "disk/system_tools.h"

namespace ferrolatch {

namespace {

constexpr std::string_view programPrefix = "ferrolatch-proof:";
// An error line is one sentence; a longer tail is not worth an alert.
constexpr std::size_t longestErrorLine = 1000;

// Accepts only an absolute path that ends in a named .app bundle. An absolute path is normalized
// and loses its trailing slashes, so "/Applications/X.app/" becomes "/Applications/X.app"; a
// relative path or a bare "/.app" throws.
std::string ownBundle(Paths& paths)
{
    std::string bundle = paths.mainBundle();
    if (!bundle.empty() && bundle.front() == '/')
        bundle = lexicallyNormalizedPath(bundle);
    while (bundle.size() > 1 && bundle.back() == '/')
        bundle.pop_back();
    if (bundle.empty() || bundle.front() != '/' || !bundle.ends_with(".app") || lastPathComponent(bundle) == ".app")
        throw ProofError("Ferrolatch could not locate its signed application bundle");
    return bundle;
}

// An error file that is missing or unreadable reads as empty, which childErrorLine turns into no
// line.
std::string readIgnoringErrors(Files& files, const std::string& path)
{
    try {
        return files.readFile(path);
    } catch (const std::exception&) {
        return {};
    }
}

}

std::optional<std::string> childErrorLine(std::string_view standardError)
{
    if (!isValidUTF8(standardError))
        return std::nullopt;
    constexpr std::string_view blank = " \t\r\n";
    std::size_t end = standardError.find_last_not_of(blank);
    if (end == std::string_view::npos)
        return std::nullopt;
    // Searching back from the last non-blank character finds the start of the last non-empty line.
    // For "a\nferrolatch-proof: disk busy\n\n" the line is "ferrolatch-proof: disk busy", which
    // the prefix step below leaves as "disk busy".
    std::size_t start = standardError.find_last_of("\r\n", end);
    std::string_view line = standardError.substr(start == std::string_view::npos ? 0 : start + 1,
                                                 end + 1 - (start == std::string_view::npos ? 0 : start + 1));
    line.remove_prefix(std::min(line.find_first_not_of(blank), line.size()));
    if (line.starts_with(programPrefix)) {
        line.remove_prefix(programPrefix.size());
        line.remove_prefix(std::min(line.find_first_not_of(blank), line.size()));
    }
    if (line.empty() || line.size() > longestErrorLine)
        return std::nullopt;
    return std::string(line);
}

OwnAppBundleChild::OwnAppBundleChild(Paths& paths, const std::vector<std::string>& arguments)
{
    std::string bundle = ownBundle(paths);
    SecretBytes name = randomBytes(16);
    m_errors = paths.temporaryDirectory() + "/com.quorvel.ferrolatch.child-" + hexString(name.bytes()) + ".txt";
    // open's -n starts a new instance even when one already runs, -W waits for it to exit,
    // --stderr sends its standard error to the file, and the words after --args go to the
    // instance.
    m_words = {"-n", "-W", "--stderr", m_errors, bundle, "--args"};
    m_words.insert(m_words.end(), arguments.begin(), arguments.end());
}

ToolOutcome OwnAppBundleChild::run(ToolRunner& tools) const
{
    return tools.launch(tools::open, m_words, nullptr);
}

void OwnAppBundleChild::finish(Files& files, ToolOutcome outcome) const
{
    auto remove = atScopeExit([&] {
        if (files.exists(m_errors))
            files.removeFile(m_errors);
    });
    // A zero status skips the error file; a non-zero one with no usable line falls through to
    // open's own outcome.
    if (outcome.status != 0)
        if (std::optional<std::string> line = childErrorLine(readIgnoringErrors(files, m_errors)))
            throw ProofError(*line);
    finishTool(tools::open, std::move(outcome));
}

void runInOwnAppBundle(ToolRunner& tools, Paths& paths, Files& files, const std::vector<std::string>& arguments)
{
    OwnAppBundleChild child(paths, arguments);
    std::optional<ToolOutcome> outcome;
    {
        // The error file goes even when the launch itself fails.
        auto remove = onFailure([&] { child.finish(files, {}); });
        outcome = child.run(tools);
    }
    child.finish(files, std::move(*outcome));
}

}
