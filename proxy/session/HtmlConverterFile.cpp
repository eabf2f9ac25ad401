// The file behind an HLS or picture page: the converter of the stream's folder is started
// or kept alive by HLSControl, which names the file to serve.
#include "convert/HLSControl.h"
#include "session/Session.h"

int Session::HTMLConverterFile(const char* page, char* path, size_t size)
{
    // Playlists and pictures reach this only from a reply of the streaming server, that is
    // once the request's login went through; only then may it name its own converter URL.
    // Segments need no login, and they start nothing.
    return hlsControl.CheckStream(request, page, path, size, true);
}
