#include "mirldb-cloud-core/src/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

#include "mirldb-cloud-core/src/digest.h"

namespace mirldb::cloud::sigv4 {

namespace {

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Outer blanks dropped, inner runs of blanks made one space.
std::string trim_value(std::string_view value) {
  std::string out;
  bool pending_space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

// Sorted "name=value" pairs of an encoded query; a bare name gets "=".
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    pairs.emplace_back(std::string(pair.substr(0, eq)),
                       eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || (keep_slash && c == '/');
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string amz_date(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::string canonical_request(const Request& request, const Headers& signed_headers) {
  std::string names;
  std::string lines;
  for (const auto& [name, value] : signed_headers) {
    if (!names.empty()) names += ';';
    names += name;
    lines += name + ":" + value + "\n";
  }
  return request.method + "\n" + request.path + "\n" + canonical_query(request.query) + "\n" +
         lines + "\n" + names + "\n" + request.payload_sha256;
}

Headers sign(const Request& request, const Credentials& credentials, std::string_view region,
             std::string_view service, std::chrono::system_clock::time_point time) {
  const std::string date_time = amz_date(time);
  const std::string date = date_time.substr(0, 8);

  Headers added = {{"x-amz-date", date_time}, {"x-amz-content-sha256", request.payload_sha256}};
  if (credentials.session_token) {
    added.emplace_back("x-amz-security-token", *credentials.session_token);
  }

  // Lower-case names, repeated names joined by ",", sorted by name.
  std::vector<std::pair<std::string, std::string>> all = {{"host", request.host}};
  for (const auto& [name, value] : request.headers) all.emplace_back(lower(name), value);
  for (const auto& [name, value] : added) {
    const bool given = std::any_of(all.begin(), all.end(),
                                   [&](const auto& header) { return header.first == name; });
    if (!given) all.emplace_back(name, value);
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Headers canonical;
  for (const auto& [name, value] : all) {
    if (!canonical.empty() && canonical.back().first == name) {
      canonical.back().second += "," + trim_value(value);
    } else {
      canonical.emplace_back(name, trim_value(value));
    }
  }

  const std::string scope =
      date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + date_time + "\n" + scope + "\n" +
                                     sha256_hex(canonical_request(request, canonical));
  std::string key = hmac_sha256("AWS4" + credentials.secret_access_key, date);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  key = hmac_sha256(key, "aws4_request");
  const std::string signature = to_hex(hmac_sha256(key, string_to_sign));

  std::string names;
  for (const auto& header : canonical) {
    if (!names.empty()) names += ';';
    names += header.first;
  }
  Headers out;
  for (auto& header : added) {
    const bool given =
        std::any_of(request.headers.begin(), request.headers.end(),
                    [&](const auto& h) { return lower(h.first) == header.first; });
    if (!given) out.push_back(std::move(header));
  }
  out.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id +
                                        "/" + scope + ", SignedHeaders=" + names +
                                        ", Signature=" + signature);
  return out;
}

}  // namespace mirldb::cloud::sigv4
