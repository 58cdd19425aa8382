// Answers of Google Cloud's metadata server, token endpoints and Monitoring
// API, and credentials files: every decoder on the same bytes.
#include "cloud/gcloud_json.hpp"
#include "fuzz_target.hpp"

HB_FUZZ_TARGET(gcloud_json) {
  const std::string_view body = hb::fuzz::Text(data, size);
  hb::gcloud::DecodeDescriptorPage(body);
  hb::gcloud::DecodeSeriesPage(body);
  hb::gcloud::DecodeApiError(body);
  hb::gcloud::DecodeAccessToken(body);
  hb::gcloud::DecodeOAuthError(body);
  hb::gcloud::DecodeCredentialsFile(body);
  hb::gcloud::ParseTime(body);
  return 0;
}
