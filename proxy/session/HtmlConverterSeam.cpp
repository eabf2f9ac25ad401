// Converter names ("livestr.*") until the converters are built into this program: the
// request is refused with 501 rather than answered with something it did not ask for.
#include "session/HttpRules.h"
#include "session/Session.h"

int Session::HTMLStream(char* buf, const char*)
{
    SendRTSPMsg(buf, "501 Not Implemented");
    CloseAfterReply(request);
    return 1;
}

int Session::HTMLConverterFile(const char*, char*, size_t)
{
    return 501;
}
