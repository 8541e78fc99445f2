// A Transport over the blocking requests of http_client: list pages through fetch_text, media
// through a Downloader that lands the body in a private scratch folder, from where it is passed
// on to the sink. Failures come back as records, never as exceptions.
#pragma once

#include "http_client.h"
#include "transport.h"

namespace gagfetch {

// `options`: trust and time limits of every request.
TransportPtr make_legacy_transport(HttpOptions options);

}  // namespace gagfetch
