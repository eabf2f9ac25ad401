#include "core/Config.h"
#include "core/FieldCopy.h"
#include "parse/ParseDetail.h"
#include "web/CookieManager.h"

namespace parse_detail {

// A "ses" value names a web session (or opens one for "user:password"): the session's
// server and credentials become the request's. The request keeps only the identifier.
void useWebSession(std::string_view id, RTSPHeader& h)
{
    h.webSession = 0;
    Cookie* c = cookieMgr ? cookieMgr->Get(id) : nullptr;
    if (!c) return;
    if (h.logout) {
        c->user[0] = 0;
        c->password[0] = 0;
        c->loggedIn = false;
    }
    copyField(h.server, c->server[0] ? c->server : h.server);
    if (c->server[0]) h.serverPort = c->serverPort;
    copyField(h.user, c->user);
    copyField(h.password, c->password);
    copyField(h.authCreated, c->created);
    copyField(h.authNonce, c->nonce);
    h.webSession = c->id;
    c->unlock();
}

}  // namespace parse_detail
