/*
 * Runs each blocking step on its own detached thread, then posts the step's follow-up to the main
 * loop through a mailbox that the threads share with the object that created them. Destroying the
 * object clears the mailbox's loop under its mutex, so a thread that finishes later drops its
 * follow-up instead of posting it.
 */
#include "agent/background_work.h"

#include <mutex>
#include <thread>

namespace ferrolatch {

namespace {

class ThreadedBackgroundWork final : public BackgroundWork {
public:
    explicit ThreadedBackgroundWork(MainLoop& loop) : m_mailbox(std::make_shared<Mailbox>())
    {
        m_mailbox->loop = &loop;
    }

    ~ThreadedBackgroundWork() override
    {
        std::lock_guard lock(m_mailbox->mutex);
        m_mailbox->loop = nullptr;
    }

    void run(std::function<void()> work, std::function<void()> done) override
    {
        std::thread([mailbox = m_mailbox, work = std::move(work), done = std::move(done)]() mutable {
            // work runs outside the lock, so a long step never holds up the destructor; only the
            // check and the post are guarded.
            work();
            std::lock_guard lock(mailbox->mutex);
            if (mailbox->loop)
                mailbox->loop->post(std::move(done));
        }).detach();
    }

private:
    // Shared with the threads, which may outlive this: they post only while
    // the loop is still the agent's.
    struct Mailbox {
        std::mutex mutex;
        MainLoop* loop = nullptr;
    };
    std::shared_ptr<Mailbox> m_mailbox;
};

}

std::unique_ptr<BackgroundWork> threadedBackgroundWork(MainLoop& loop)
{
    return std::make_unique<ThreadedBackgroundWork>(loop);
}

}
