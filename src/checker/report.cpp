// SPDX-License-Identifier: Apache-2.0
#include "checker/report.h"

#include <nlohmann/json.hpp>

namespace checker {

std::string describe(const Params& params) {
  std::string text(checksum::methodWord(params.method));
  text += " ";
  text += layout::byteOrderWord(params.order);
  text += params.blockSize == 0 ? ", whole" : ", blocks of " + std::to_string(params.blockSize);
  return text;
}

namespace {

// Stored and computed values both pass through here with the layout's byte order, so the two can
// be compared directly in a message.
std::string stored(std::uint32_t value, layout::ByteOrder order) {
  return layout::checksumTag(value, order);
}

// The layout and the sizes, as they read after the file's name.
std::string shape(const FileReport& report) {
  const Params& params = report.params;
  std::string text = describe(params);
  if (params.blockSize == 0) {
    text += ", image " + plural(report.imageLength, "byte", "bytes");
    // An image of zero bytes has no blocks and so no block checksums, which leaves just the
    // trailer whatever block size is assumed.
    if (report.imageLength == 0) text += " (block mode of any size gives the same file)";
    return text;
  }
  // A single full block: every larger block size gives the same file.
  if (report.blockCount == 1 && report.imageLength == params.blockSize) text += " or more";
  text += ", image " + plural(report.imageLength, "byte", "bytes") + " in " +
          plural(report.blockCount, "block", "blocks");
  return text;
}

// Gives the wording for the text line and for the JSON text field. Length, tag and image faults
// take details from the report as well as the fault, so those report fields must be filled in
// before such a fault is shown.
std::string faultText(const FileReport& report, const Fault& fault) {
  const layout::ByteOrder order = report.params.order;
  switch (fault.kind) {
    case FaultKind::block:
      return "block " + std::to_string(fault.block) + " at offset " + std::to_string(fault.offset) +
             ": stored " + stored(fault.stored, order) + ", computed " +
             stored(fault.computed, order);
    case FaultKind::trailer:
      return "trailer at offset " + std::to_string(fault.offset) + ": stored " +
             stored(fault.stored, order) + ", computed " + stored(fault.computed, order);
    case FaultKind::length:
      return "length " + std::to_string(report.fileLength) +
             " bytes: no image gives that length in " +
             (report.params.blockSize == 0
                  ? std::string("whole mode")
                  : "blocks of " + std::to_string(report.params.blockSize));
    case FaultKind::tag:
      return "tag in the name " + report.nameTag.value_or("") + ", trailer " + report.tag;
    // report.image is dereferenced without a test, so a fault of this kind must come with
    // report.image set.
    case FaultKind::image:
      return "image differs from " + report.image->name + " at offset " +
             std::to_string(fault.offset) + " (" + report.image->name + " has " +
             plural(report.image->length, "byte", "bytes") + ", the file carries " +
             std::to_string(report.imageLength) + ")";
  }
  // Reached only by a kind that no case above handles.
  return {};
}

// These words are the kind values in the JSON, so changing one changes the output format.
const char* kindWord(FaultKind kind) {
  switch (kind) {
    case FaultKind::block:
      return "block";
    case FaultKind::trailer:
      return "trailer";
    case FaultKind::length:
      return "length";
    case FaultKind::tag:
      return "tag";
    case FaultKind::image:
      return "image";
  }
  return "";
}

// Serves both the file's own layout and the entries of also_valid. A block_size of 0 means whole
// mode.
nlohmann::json paramsJson(const Params& params) {
  return {{"method", checksum::methodWord(params.method)},
          {"order", layout::byteOrderWord(params.order)},
          {"block_size", params.blockSize}};
}

}  // namespace

// Only 1 takes the singular, so zero reads as "0 bytes".
std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string listed(const std::vector<std::string>& items, const char* last) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? last : ", ";
    text += items[i];
  }
  return text;
}

std::string textLine(const FileReport& report) {
  if (report.failure) return failureText(*report.failure);
  std::string line = report.file + ": ";
  if (!report.found) {
    line += "INVALID: no method, byte order and block size makes its checksums agree";
    const std::string give = listed(report.notGiven, " and ");
    if (give.empty()) return line + "\n";
    return line + " (give " + give + (report.notGiven.size() < 3 ? " too" : "") +
           " to see each fault)\n";
  }
  line += report.ok() ? "OK " : "INVALID ";
  line += shape(report);
  if (report.ok()) {
    line += ", tag " + report.tag;
    if (report.image) line += ", same bytes as " + report.image->name;
    if (report.extractedTo) {
      line += ", image written to " + (*report.extractedTo == kStandardOutputName
                                           ? std::string("standard output")
                                           : *report.extractedTo);
    }
  } else {
    const char* separator = ": ";
    for (const Fault& fault : report.faults.first) {
      line += separator + faultText(report, fault);
      separator = "; ";
    }
    const std::uint64_t rest = report.faults.unlisted();
    if (rest != 0) line += "; and " + plural(rest, "more fault", "more faults");
  }
  if (!report.alsoValid.empty()) {
    // Only layouts that were verified are called valid.
    line += "; also valid as ";
    const char* separator = "";
    for (const Params& other : report.alsoValid) {
      line += separator + describe(other);
      separator = "; ";
    }
    const std::uint64_t rest = report.alsoValidCount - report.alsoValid.size();
    if (rest != 0) line += "; and " + plural(rest, "more layout", "more layouts");
  }
  if (report.unverified != 0) {
    line += "; " + plural(report.unverified, "other layout", "other layouts") +
            " not examined (give -s)";
  }
  return line + "\n";
}

std::string jsonLine(const FileReport& report) {
  nlohmann::json object = {{"file", report.file}, {"ok", report.ok()}};
  if (report.failure) {
    object["error"] = failureText(*report.failure);
  } else {
    object["found"] = report.found;
    object["file_length"] = report.fileLength;
    if (report.found) {
      object.update(paramsJson(report.params));
      object["image_length"] = report.imageLength;
      object["blocks"] = report.blockCount;
      object["tag"] = report.tag;
    }
    object["name_tag"] = report.nameTag ? nlohmann::json(*report.nameTag) : nlohmann::json();
    nlohmann::json faults = nlohmann::json::array();
    for (const Fault& fault : report.faults.first) {
      nlohmann::json entry = {{"kind", kindWord(fault.kind)}, {"text", faultText(report, fault)}};
      if (fault.kind == FaultKind::block) entry["block"] = fault.block;
      if (fault.kind != FaultKind::tag) entry["offset"] = fault.offset;
      if (fault.kind == FaultKind::block || fault.kind == FaultKind::trailer) {
        entry["stored"] = stored(fault.stored, report.params.order);
        entry["computed"] = stored(fault.computed, report.params.order);
      }
      faults.push_back(std::move(entry));
    }
    object["faults"] = std::move(faults);
    object["more_faults"] = report.faults.unlisted();
    nlohmann::json also = nlohmann::json::array();
    for (const Params& other : report.alsoValid) also.push_back(paramsJson(other));
    object["also_valid"] = std::move(also);
    object["also_valid_count"] = report.alsoValidCount;
    object["unverified_layouts"] = report.unverified;
    if (report.image) {
      object["image"] = {{"name", report.image->name},
                         {"length", report.image->length},
                         {"first_difference", report.image->firstDifference
                                                  ? nlohmann::json(*report.image->firstDifference)
                                                  : nlohmann::json()}};
    }
    if (report.extractedTo) object["extracted_to"] = *report.extractedTo;
  }
  // Names need not be UTF-8; bad bytes become U+FFFD instead of an exception.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace checker
