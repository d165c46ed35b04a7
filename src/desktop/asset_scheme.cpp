// The program's own origin: every request under "pelmar://" is answered
// from the embedded front end, pages with the content security policy.
#include <libsoup/soup.h>

#include "desktop/shell_impl.hpp"

namespace pelmar {

namespace {

const char* reason_for(int status) { return status == 200 ? "OK" : "Not Found"; }

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& shell = *static_cast<const DesktopShell::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  ServedAsset served = serve_asset(shell.context.assets, path != nullptr ? path : "", shell.context.production_policy);

  auto* body = new std::string(std::move(served.body));  // owned by the bytes below
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
  auto stream = gtk::adopt(g_memory_input_stream_new_from_bytes(bytes));
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);

  auto response = gtk::adopt(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(served.status), reason_for(served.status));
  webkit_uri_scheme_response_set_content_type(response.get(), served.content_type.c_str());
  if (served.content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", served.content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_asset_scheme(DesktopShell::Impl& shell) {
  webkit_web_context_register_uri_scheme(shell.web_context.get(), kAssetScheme, on_scheme_request, &shell, nullptr);
  // A secure origin, so the page gets the features browsers keep for those.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(shell.web_context.get()), kAssetScheme);
}

}  // namespace pelmar
