// The two schemes of the window: app:// serves the page, asset:// serves
// local images to it. Both are registered secure and CORS-enabled.
#pragma once

#include <webkit2/webkit2.h>

#include "config/app_config.h"

// HTML responses carry the context's content security policy plus the
// page's script hashes. REQUIRES: main thread, before any view of
// `web_context` loads a page; `context` outlives the web context.
void register_app_schemes(WebKitWebContext* web_context, const AppContext& context);
