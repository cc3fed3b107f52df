#include "mirldb-cloud-core/src/s3_xml.h"

#include <pugixml.hpp>

#include <sstream>

namespace mirldb::cloud::s3_xml {

namespace {

bool load(pugi::xml_document& document, std::string_view body) {
  return document.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
}

std::optional<std::string> child_text(std::string_view body, const char* root,
                                      const char* child) {
  pugi::xml_document document;
  if (!load(document, body)) return std::nullopt;
  const pugi::xml_node node = document.child(root).child(child);
  if (!node) return std::nullopt;
  return std::string(node.text().get());
}

}  // namespace

std::optional<ErrorBody> parse_error(std::string_view body) {
  pugi::xml_document document;
  if (!load(document, body)) return std::nullopt;
  const pugi::xml_node error = document.child("Error");
  if (!error) return std::nullopt;
  return ErrorBody{error.child("Code").text().get(), error.child("Message").text().get()};
}

std::optional<std::string> parse_completed_etag(std::string_view body) {
  pugi::xml_document document;
  if (!load(document, body)) return std::nullopt;
  const pugi::xml_node tag = document.document_element().child("ETag");
  if (!tag) return std::nullopt;
  return std::string(tag.text().get());
}

std::optional<std::string> parse_upload_id(std::string_view body) {
  std::optional<std::string> id = child_text(body, "InitiateMultipartUploadResult", "UploadId");
  if (id && id->empty()) return std::nullopt;
  return id;
}

std::optional<std::string> parse_copy_etag(std::string_view body) {
  std::optional<std::string> tag = child_text(body, "CopyPartResult", "ETag");
  if (!tag) tag = child_text(body, "CopyObjectResult", "ETag");
  return tag;
}

std::string render_complete(const std::vector<std::string>& part_etags) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (std::size_t i = 0; i < part_etags.size(); ++i) {
    pugi::xml_node part = root.append_child("Part");
    part.append_child("PartNumber").text().set(static_cast<unsigned long long>(i + 1));
    part.append_child("ETag").text().set(part_etags[i].c_str());
  }
  std::ostringstream out;
  document.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

}  // namespace mirldb::cloud::s3_xml
