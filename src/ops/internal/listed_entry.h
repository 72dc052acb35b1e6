// The pieces of the flat listing that the parallel walk shares: one entry's
// line and one page with tries under a context of the caller's.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ops/environment.h"
#include "ops/listing.h"
#include "platform/context.h"
#include "platform/result.h"
#include "zub/client.h"
#include "zub/list_page.h"

namespace kavrel::ops::internal {

// Appends the decoded entry's line (its text, or its JSON object for
// ListFormat::kNdjson) and a line feed to `buf` when the entry passes the
// filter; returns whether it did. `object` is null for a grouped prefix;
// `scratch` is working space; on a terminal a text entry that needs it is
// written in its quoted form.
bool AppendListedEntry(std::string& buf, std::string& scratch, std::string_view raw,
                       const EntryFilter& filter, ListFormat format, bool terminal,
                       const zub::ListedObject* object);

// The listing request of one page (url-encoded keys; delimiter "/" unless
// recursive).
zub::ListRequest PageRequest(const std::string& prefix, const std::string& marker, int page_size,
                             bool recursive);

// FetchPageWithTries with each try's deadline below `parent` (so that
// cancelling it abandons the request in flight), and each failed try's
// error handed to `failed_try` instead of being logged.
platform::Status FetchPageUnder(const platform::Context& parent, const zub::Client& client,
                                const zub::ListRequest& request, int tries, zub::ListPage& page,
                                const Environment& env,
                                const std::function<void(const platform::Error&)>& failed_try);

}  // namespace kavrel::ops::internal
