// The digest of the image's content, which members compare to show they
// hold the same database: the digest of a backup, taken under the caller's
// lock, so no write lands between the copy and its digest.
//
// The copy goes to a scratch file of a fixed name per node beside
// "current.db" and never outlives the call, except after a crash, when the
// next call deletes it first.
#include <cstdio>
#include <string>

#include "node/node.h"

namespace quend::node {

Result<Hash> Node::contentHash() {
    char name[40];
    std::snprintf(name, sizeof name, ".content-hash-%u.db", unsigned(identity.node_id));
    const std::size_t slash = db_path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string(".") : db_path.substr(0, slash);
    io::Fd directory = QD_TRY_VALUE(io->openDir(nullptr, parent.c_str()));
    (void)io->unlink(&directory, name);
    QD_TRY(backup(parent + "/" + name));
    Result<Hash> digest = fileSha256(*io, directory, name);
    Status removed = io->unlink(&directory, name);
    QD_TRY(digest);
    QD_TRY(removed);
    return digest;
}

} // namespace quend::node
