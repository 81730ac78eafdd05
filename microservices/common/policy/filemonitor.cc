#include "microservices/common/policy/filemonitor.h"

#include <utility>

#include "microservices/common/db/wyrsql/filestatus.h"
#include "microservices/common/policy/internal/filemonitor.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/common/policy/pol2metadata/pol2metadata.h"
#include "shared/qlog/qlog.h"

namespace policy {
namespace {

qlog::LogFields Log(wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, qlog::kOpExecute, std::move(err)};
}

std::string_view KindWord(const jsoncodec::Value& v) {
  switch (v.kind()) {
    case jsoncodec::Value::Kind::kBool:
      return "bool";
    case jsoncodec::Value::Kind::kNumber:
      return "number";
    case jsoncodec::Value::Kind::kString:
      return "string";
    case jsoncodec::Value::Kind::kArray:
      return "array";
    default:
      return "object";
  }
}

}  // namespace

void WyrJsonWrite(std::string& out, const NullOnlyError&) { out += "null"; }

wyrerr::Err WyrJsonRead(const jsoncodec::Value& in, NullOnlyError&) {
  if (in.is_null()) return nullptr;
  return wyrerr::Plain("cannot unmarshal " + std::string(KindWord(in)) +
                       " into field FileStatusResponseV2T.error of type error");
}

namespace internal {

wyrerr::Err ApplyFileStatus(const Engine& e, std::string_view fileID, bool modified) {
  if (modified) {
    // Without the chunk list the chunks could not be removed, and a row
    // removed now would never bring the file up again: keep the row.
    auto chunks = wyrsql::RetrievefromFileJournal(e.db(), fileID);
    if (!chunks.ok()) {
      Log(chunks.err())
          .Errorf("Failed to read chunks from file journal. %s %v", fileID, chunks.err());
      return chunks.err();
    }
    if (wyrerr::Err err = pol2metadata::DeleteMetaDataForModifiedFiles(fileID)) {
      Log(err).Errorf("Failed to delete file info from meta data. %s %v", fileID, err);
      return err;
    }
    if (wyrerr::Err err = pol2data::DeleteChunks(fileID, *chunks)) {
      Log(err).Errorf("Failed to delete chunks from data. %s %v", fileID, err);
      return err;
    }
    Log().Infof("Removed all file data from db for file %s", fileID);
  }
  if (wyrerr::Err err = wyrsql::UnWatchFileForModify(e.db(), fileID)) {
    Log(err).Errorf("Could not remove file from database move on modify. %s %v", fileID, err);
    return err;
  }
  Log().Debugf("Removed file from database in move on modify. %s ", fileID);
  return nullptr;
}

}  // namespace internal

wyrerr::Err UpdateTTLInfotoDB(const Engine& e, std::string_view fileID, bool modified) {
  // Only a question the monitor may have asked is answered: the row must be
  // there and expired, else an answer could remove a file nobody asked
  // about, or a watch that has not run out.
  auto due = wyrsql::IsFileDueForStatusCheck(e.db(), fileID);
  if (!due.ok()) {
    Log(due.err()).Errorf("Failed to read the watch row of file. %s %v", fileID, due.err());
    return due.err();
  }
  if (!*due) {
    Log().Warnf("No expired watch row for file, answer ignored. %s ", fileID);
    return nullptr;
  }
  return internal::ApplyFileStatus(e, fileID, modified);
}

}  // namespace policy
