#pragma once
// The first launch of an installed program on the embedded catalog: when no catalog is found,
// the user's own is made in the user's data folder (~/.local/share/wavelorn-encoder/) from
// what the package ships beside the program (share/wavelorn-encoder/catalog/: the schema and
// the demo station). A build on a database server is left alone.
#include <QString>

struct AppConfig;

namespace firstlaunch {

// The folder of the catalog's scripts the package ships ("" when none is found): the one of
// the program's own prefix first, then the data folders.
QString shippedScripts(const AppConfig& config);

// When config names an embedded catalog found nowhere, makes the user's catalog from the
// shipped scripts and points config at it; logs what it made or why it made nothing. Returns
// true when it made one. folder: where to make it (the user's data folder when empty).
bool prepareCatalog(AppConfig& config, const QString& folder = QString());

// The text of the box shown when the embedded catalog cannot be opened or cannot serve: the
// file, the reason as its state on the disk tells it, and the provider's own text after them.
QString catalogFailureText(const QString& file, const QString& providerText);

} // namespace firstlaunch
