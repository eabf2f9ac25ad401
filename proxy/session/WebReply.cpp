/*
 * Passes the outcome of one request between two threads through flags guarded by `lock`, with an
 * event that only says something has changed. wait() rechecks the flags after each wake-up, and
 * page(), sent() and progress() set them and clear awaiting_. begin() leaves linkEnded_ as it is,
 * so once the link has ended a later wait() returns without blocking.
 */
#include "session/WebReply.h"

namespace {
constexpr uint32_t DRAIN_STEP_MS = 10;
}

WebReply::WebReply() : event_(neosmart::CreateEvent(false, false))
{
    InitializeCriticalSection(&lock);
}

WebReply::~WebReply()
{
    neosmart::DestroyEvent(event_);
    DeleteCriticalSection(&lock);
}

void WebReply::wake()
{
    neosmart::SetEvent(event_);
}

void WebReply::begin()
{
    CriticalSectionGuard g(lock);
    pagePending_ = sentPending_ = streaming_ = false;
    status_.clear();
    neosmart::ResetEvent(event_);
    awaiting_ = true;
}

void WebReply::page(const char* status)
{
    awaiting_ = false;
    status_ = status;
    pagePending_ = true;
    responding_ = true;
    wake();
}

void WebReply::sent()
{
    awaiting_ = false;
    streaming_ = false;
    sentPending_ = true;
    wake();
}

void WebReply::progress()
{
    awaiting_ = false;
    streaming_ = true;
    lastProgress_ = timeGetTime();
    wake();
}

void WebReply::finished()
{
    sent();
}

void WebReply::responded()
{
    CriticalSectionGuard g(lock);
    responding_ = false;
}

WebReply::Result WebReply::wait(uint32_t quietMs, std::string& status)
{
    const uint32_t start = timeGetTime();
    for (;;) {
        uint32_t left;
        {
            CriticalSectionGuard g(lock);
            // Tested before linkEnded_, so a page handed over just before the link ended is still
            // built.
            if (pagePending_) {
                pagePending_ = false;
                status = status_;
                return Result::Page;
            }
            if (sentPending_) {
                sentPending_ = false;
                return Result::Sent;
            }
            const uint32_t now = timeGetTime();
            if (awaiting_ && linkEnded_) {
                awaiting_ = false;
                return Result::LinkEnded;
            }
            if (streaming_ && linkEnded_) {
                streaming_ = false;
                return Result::Abandoned;
            }
            // While streaming, the quiet time restarts with each part: with quietMs 5000 and a
            // part sent at 4000, it runs out at 9000. now is read under the lock, so it cannot lie
            // before lastProgress_ and make the unsigned difference huge.
            const uint32_t since = now - (streaming_ ? lastProgress_ : start);
            if (since >= quietMs || (!awaiting_ && !streaming_)) {
                if (streaming_) {
                    streaming_ = false;
                    return Result::Abandoned;
                }
                awaiting_ = false;
                return Result::TimedOut;
            }
            left = quietMs - since;
        }
        neosmart::WaitForEvent(event_, left);
    }
}

void WebReply::linkEnded(uint32_t limitMs)
{
    {
        CriticalSectionGuard g(lock);
        linkEnded_ = true;
        wake();
    }
    for (uint32_t waited = 0; waited < limitMs; waited += DRAIN_STEP_MS) {
        {
            CriticalSectionGuard g(lock);
            // page() sets responding_ together with pagePending_, so there is no gap between
            // wait() taking the page and responded().
            if (!awaiting_ && !pagePending_ && !responding_) return;
        }
        Sleep(DRAIN_STEP_MS);
    }
}
