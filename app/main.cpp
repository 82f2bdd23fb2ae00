#include "app/adapter_choice.h"
#include "app/command_line.h"
#include "app/frame.h"
#include "platform/posix/standard_streams.h"

#include <cerrno>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ferrolatch;

namespace {

// Empty when it cannot be determined (removed, or not searchable).
std::string currentDirectory()
{
    std::vector<char> buffer(4096);
    while (!getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE)
            return {};
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

}

// Reads the command line, then chooses the adapters once; everything below
// receives them. A wrong command line builds nothing and looks up no one.
int main(int argc, char** argv)
{
    reserveStandardDescriptors();
    std::vector<std::string> words(argv, argv + argc);
    std::string workingDirectory = currentDirectory();
    Invocation invocation = parseCommandLine(words, workingDirectory);
    if (invocation.kind == Invocation::Kind::Usage)
        return finishStandardOutput(reportUsage(std::cerr), std::cerr);
    std::unique_ptr<AdapterSet> adapters = applicationAdapters(workingDirectory, std::cout);

    ApplicationContext context = mainThreadApplicationContext(std::this_thread::get_id(), {},
                                                              adapters->userInterfaceUnavailable());
    if (AdapterSet::Context desktop = adapters->desktopContext())
        context = [inner = context, desktop](const std::function<void()>& handler) { desktop([&] { inner(handler); }); };
    int status = runInvocation(invocation, adapters->platform(), std::cerr, context, adapters->servicesUnavailable());
    return finishStandardOutput(status, std::cerr);
}
