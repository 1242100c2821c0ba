/*
 * Builds the fixture's update fetch. It parses the request URL, sends a GET with the request's
 * headers to that scheme and host through httplib, and returns the status and body. An unparsable
 * URL or a send failure returns a fixed failure message.
 */
#include <httplib.h>

#include "update_fixture.h"
#include "util/url.h"

namespace quorlin::testing {

platform::UpdateFetch UpdateFixture::make_fetch() {
  return [](const platform::UpdateHttpRequest& request) -> Result<platform::UpdateHttpResponse> {
    auto parsed = url::Url::parse(request.url);
    if (!parsed) return fail("builder error");
    httplib::Client client(std::string(parsed->scheme()) + "://" + std::string(parsed->host()));
    httplib::Headers headers;
    for (const auto& [k, v] : request.headers) headers.emplace(k, v);
    std::string target(parsed->pathname());
    // The target is the path followed by the query string, with scheme and host given to the
    // client instead.
    target += parsed->search();
    auto res = client.Get(target, headers);
    if (!res) return fail("error sending request");
    platform::UpdateHttpResponse out;
    out.status = res->status;
    out.body = res->body;
    return out;
  };
}

}  // namespace quorlin::testing
