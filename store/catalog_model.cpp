/*
 * Presents the open book's catalog to Qt views as a tree with a check box on each row. Node 0 is
 * the book and node n is entry n - 1; that number travels as the internal id of the model indexes.
 * reset() lays out children and rows in flat arrays that the structure methods look up, so it must
 * run again when the book's parents change. Clicks arrive in setData(), and toggle() carries the
 * new state down and up the tree.
 */
#include "store/catalog_model.h"

#include "store/catalog_icons.h"
#include "store/catalog_text.h"

#include <algorithm>

namespace folivo {

CatalogModel::CatalogModel(const OpenBook& book, QObject* parent) : QAbstractItemModel(parent), book_(book) {}

// Drops all checks along with the structure. With `shown` false the arrays stay empty. The work
// sits between beginResetModel() and endResetModel() because indexes that views hold from before
// no longer apply.
void CatalogModel::reset(bool shown)
{
    beginResetModel();
    childStart_.clear();
    childList_.clear();
    row_.clear();
    checks_.clear();
    checkedCount_ = 0;
    if (shown) {
        // The children of every node, in catalog order, side by side in one array.
        const std::vector<int>& parents = book_.parents();
        const size_t nodes = parents.size() + 1;
        childStart_.assign(nodes + 1, 0);
        // Counting sort by parent: counts go one place further on, so the running sum turns them
        // into start offsets. Parents {-1, 0, 0, -1} give childStart_ {0, 2, 4, 4, 4, 4} and
        // childList_ {1, 4, 2, 3}: node 0 owns places 0 and 1, node 1 places 2 and 3.
        for (const int p : parents) ++childStart_[static_cast<size_t>(p + 1) + 1];
        for (size_t n = 1; n <= nodes; ++n) childStart_[n] += childStart_[n - 1];
        childList_.resize(parents.size());
        row_.assign(nodes, 0);
        // The next free place for each node's children; the closing offset of childStart_ belongs
        // to no node and is left out.
        std::vector<uint32_t> filled(childStart_.begin(), childStart_.end() - 1);
        for (size_t i = 0; i < parents.size(); ++i) {
            const auto p = static_cast<size_t>(parents[i] + 1);
            row_[i + 1] = filled[p] - childStart_[p];
            childList_[filled[p]++] = static_cast<Node>(i + 1);
        }
        checks_.assign(nodes, Qt::Unchecked);
    }
    endResetModel();
}

void CatalogModel::iconChanged(int entry)
{
    const QModelIndex index = entryIndex(entry);
    if (index.isValid()) emit dataChanged(index, index, {Qt::DecorationRole});
}

void CatalogModel::setDecoration(std::function<QVariant(int)> decoration)
{
    // Pictures cached from the previous function are thrown away. No change signal goes out from
    // here.
    decoration_ = std::move(decoration);
    decorations_ = {};
}

QModelIndex CatalogModel::bookIndex() const
{
    // The cast picks the id overload of createIndex(); a bare 0 would be ambiguous with the
    // pointer one.
    return nodeCount() > 0 ? createIndex(0, 0, quintptr(0)) : QModelIndex();
}

QModelIndex CatalogModel::entryIndex(int entry) const
{
    if (entry < 0 || static_cast<size_t>(entry) + 1 >= nodeCount()) return {};
    return indexOfNode(static_cast<Node>(entry + 1));
}

// Gives -1 both for the book's row and for an invalid index.
int CatalogModel::entryOf(const QModelIndex& index)
{
    return index.isValid() ? static_cast<int>(index.internalId()) - 1 : -1;
}

// Lists entries in catalog order, checked headings included; partly checked rows and the book's
// own row are left out.
std::vector<int> CatalogModel::checkedEntries() const
{
    std::vector<int> checked;
    for (size_t n = 1; n < nodeCount(); ++n)
        if (checks_[n] == Qt::Checked) checked.push_back(static_cast<int>(n - 1));
    return checked;
}

// ---- structure -----------------------------------------------------------------------------

bool CatalogModel::isNode(const QModelIndex& index) const
{
    // Also turns away indexes of another model and ids beyond the current tree, so the array
    // lookups behind it stay in range.
    return index.isValid() && index.model() == this && index.internalId() < nodeCount();
}

QModelIndex CatalogModel::indexOfNode(Node node) const
{
    return createIndex(static_cast<int>(row_[node]), 0, quintptr(node));
}

// The book's node is its own parent here, so a loop that climbs must stop at 0 by itself.
CatalogModel::Node CatalogModel::parentOf(Node node) const
{
    const std::vector<int>& parents = book_.parents();
    if (node == 0 || node > parents.size()) return 0;
    return static_cast<Node>(parents[node - 1] + 1);
}

CatalogModel::Node CatalogModel::subtreeEnd(Node node) const
{
    // The first node after it whose parent comes before it: a sibling of it or of an ancestor.
    if (node == 0) return static_cast<Node>(nodeCount());
    // Relies on depth-first order, where a subtree is one unbroken run. With parents {-1, 0, 0,
    // -1}, node 1 ends at 4: nodes 2 and 3 have parent 1, node 4 has parent 0.
    Node end = node + 1;
    while (end < nodeCount() && parentOf(end) >= node) ++end;
    return end;
}

QModelIndex CatalogModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column != 0) return {};
    // The book is the single top-level row; top-level entries are its children, not its siblings.
    if (!parent.isValid()) return row == 0 ? bookIndex() : QModelIndex();
    if (!isNode(parent)) return {};
    const Node p = nodeOf(parent);
    if (static_cast<uint32_t>(row) >= childCount(p)) return {};
    const Node node = childList_[childStart_[p] + static_cast<uint32_t>(row)];
    return createIndex(row, 0, quintptr(node));
}

QModelIndex CatalogModel::parent(const QModelIndex& child) const
{
    if (!isNode(child) || nodeOf(child) == 0) return {};
    return indexOfNode(parentOf(nodeOf(child)));
}

int CatalogModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid()) return nodeCount() > 0 ? 1 : 0;
    if (parent.column() != 0 || !isNode(parent)) return 0;
    return static_cast<int>(childCount(nodeOf(parent)));
}

int CatalogModel::columnCount(const QModelIndex&) const
{
    return 1;
}

bool CatalogModel::hasChildren(const QModelIndex& parent) const
{
    return rowCount(parent) > 0;
}

Qt::ItemFlags CatalogModel::flags(const QModelIndex& index) const
{
    if (!isNode(index)) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
    if (childCount(nodeOf(index)) == 0) f |= Qt::ItemNeverHasChildren;
    return f;
}

QVariant CatalogModel::data(const QModelIndex& index, int role) const
{
    if (!isNode(index)) return {};
    const Node node = nodeOf(index);
    const int entry = static_cast<int>(node) - 1;
    const std::vector<CatalogEntry>& entries = book_.entries();
    // The tree dates from the last reset() while entries come from the book now, so the index is
    // checked against both.
    if (entry >= 0 && static_cast<size_t>(entry) >= entries.size()) return {};
    switch (role) {
    case Qt::DisplayRole: {
        if (entry < 0) return book_.rootLabel();
        const CatalogEntry& e = entries[static_cast<size_t>(entry)];
        return fromGbk(fixedField(e.title, sizeof e.title));
    }
    case Qt::DecorationRole: {
        const int code = entry < 0 ? kIconBook : book_.iconOf(entry);
        if (code < 0 || static_cast<size_t>(code) >= decorations_.size() || !decoration_) return {};
        QVariant& picture = decorations_[static_cast<size_t>(code)];
        // Each picture is made on first use and then shared by all rows with the same code.
        if (!picture.isValid()) picture = decoration_(code);
        return picture;
    }
    case Qt::CheckStateRole: return static_cast<int>(checks_[node]);
    default: return {};
    }
}

// ---- check boxes ---------------------------------------------------------------------------

bool CatalogModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::CheckStateRole || !isNode(index)) return false;
    // What a click gives: checked for an unchecked or partly checked box, unchecked for a
    // checked one.
    const Qt::CheckState state = value.toInt() == Qt::Checked ? Qt::Checked : Qt::Unchecked;
    // A box already in that state reports false, with neither signals nor the callback; otherwise
    // checkToggled runs once, after the whole tree has settled.
    if (checks_[nodeOf(index)] == state) return false;
    toggle(nodeOf(index), state);
    if (checkToggled) checkToggled();
    return true;
}

// All state changes after a reset go through here to keep checkedCount_ in step. It counts fully
// checked nodes only, the book's node included.
void CatalogModel::setCheck(Node node, Qt::CheckState state)
{
    const auto old = static_cast<Qt::CheckState>(checks_[node]);
    if (old == state) return;
    if (old == Qt::Checked) checkedCount_ = std::max(0, checkedCount_ - 1);
    if (state == Qt::Checked) ++checkedCount_;
    checks_[node] = static_cast<uint8_t>(state);
}

void CatalogModel::toggle(Node node, Qt::CheckState state)
{
    const QModelIndex index = indexOfNode(node);
    setCheck(node, state);
    emit dataChanged(index, index, {Qt::CheckStateRole});
    // Every row below takes the same state; each group of siblings is told as one range.
    const Node end = subtreeEnd(node);
    for (Node n = node; n < end; ++n) {
        if (n > node) setCheck(n, state);
        if (const uint32_t children = childCount(n); children > 0) {
            const Node first = firstChild(n), last = childList_[childStart_[n] + children - 1];
            emit dataChanged(indexOfNode(first), indexOfNode(last), {Qt::CheckStateRole});
        }
    }
    // Then every row above, from the parent up: checked or unchecked when all its children are,
    // partly checked otherwise. Once a row keeps its state the rows above it keep theirs.
    for (Node n = node; n != 0;) {
        const Node p = parentOf(n);
        bool allChecked = true, allUnchecked = true;
        // A partly checked child clears both flags, so partial states climb. With parents {-1, 0,
        // 0, -1}, checking node 2 leaves node 1 partly checked, because node 3 is not, and then
        // node 0 too.
        for (uint32_t c = childStart_[p]; c < childStart_[p + 1]; ++c) {
            allChecked = allChecked && checks_[childList_[c]] == Qt::Checked;
            allUnchecked = allUnchecked && checks_[childList_[c]] == Qt::Unchecked;
        }
        const Qt::CheckState s = allChecked ? Qt::Checked : allUnchecked ? Qt::Unchecked : Qt::PartiallyChecked;
        if (checks_[p] == s) break;
        setCheck(p, s);
        const QModelIndex above = indexOfNode(p);
        emit dataChanged(above, above, {Qt::CheckStateRole});
        n = p;
    }
}

}  // namespace folivo
