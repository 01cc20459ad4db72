// SPDX-License-Identifier: Apache-2.0
#include "platform/output_file.h"

#include <algorithm>

namespace platform {

Attempt<void> writeAll(DiskFile& file, const std::string& name,
                       std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    Result<std::size_t> written = file.writeSome(data);
    if (!written) return std::unexpected(operationFailure("write", name, written.error()));
    if (*written == 0) {
      return std::unexpected(operationFailure("write", name, otherError("no byte was written")));
    }
    data = data.subspan(std::min(*written, data.size()));
  }
  return {};
}

Handover nameThenClose(Disk& disk, DiskFile& file, const std::string& from, const std::string& to,
                       AfterFailedClose afterFailedClose) {
  Handover handover{disk.renameReplacing(from, to), {}, {}};
  if (handover.renamed) file.setOnInterrupt(to, OnInterrupt::keep);
  handover.closed = file.close();
  if (!handover.closed && handover.renamed) {
    handover.undone = afterFailedClose == AfterFailedClose::nameBack
                          ? disk.renameReplacing(to, from)
                          : disk.removeName(to);
  }
  return handover;
}

}  // namespace platform
