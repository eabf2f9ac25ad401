// HTTP GET (web interface) and POST (ONVIF, tunnels) on a client connection. Until
// the web interface is built they answer nothing.
#include "session/Session.h"

int Session::ProcessGET(char* buf, int)
{
    if (request.tunnelCookie[0]) return TunnelSetup(buf);
    buf[0] = 0;
    return 1;
}

int Session::ProcessPOST(char* buf, int)
{
    if (request.tunnelCookie[0]) return TunnelJoin(buf);
    buf[0] = 0;
    return 1;
}
