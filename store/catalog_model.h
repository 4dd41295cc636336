// CatalogModel: the catalog of the open book as an item model, for the catalog view. The book's
// own row is the one top row; the entries hang under it as the catalog's levels say. Nothing is
// made per entry: a row is its entry in the book's arrays, its title decoded from GBK when a view
// asks for it (a view asks only for the rows it draws), so a catalog of any size shows at once.
// The check boxes of the download selection live here with their rules: a toggle goes down to
// every row below and up through the partial states of the rows above.
//
// No widgets: the pictures of the icon codes come from whoever shows the model.
#pragma once

#include "store/open_book.h"

#include <QAbstractItemModel>
#include <QVariant>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace folivo {

class CatalogModel : public QAbstractItemModel {
public:
    // The model shows `book`'s catalog, which must outlive it.
    explicit CatalogModel(const OpenBook& book, QObject* parent = nullptr);

    // The book shows its catalog (rows made from its entries, every check box off) or none.
    void reset(bool shown);
    // The icon of `entry` changed.
    void iconChanged(int entry);
    // The picture of an icon code (DecorationRole); asked once per code.
    void setDecoration(std::function<QVariant(int code)> decoration);
    // Told after a check box was toggled through setData (a click or a key on it).
    std::function<void()> checkToggled;

    QModelIndex bookIndex() const;                 // the book's row; invalid when none is shown
    QModelIndex entryIndex(int entry) const;       // invalid when the entry has no row
    static int entryOf(const QModelIndex& index);  // -1 for the book's row or an invalid index

    // Number of rows whose check box is on (the book's row counts).
    int checkedCount() const { return checkedCount_; }
    // The entries whose check box is on, in catalog order (depth first from the book's row).
    std::vector<int> checkedEntries() const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    // Rows are nodes: 0 is the book's row, entry i is node i + 1. An index carries its node.
    using Node = uint32_t;
    size_t nodeCount() const { return row_.size(); }
    Node nodeOf(const QModelIndex& index) const { return static_cast<Node>(index.internalId()); }
    bool isNode(const QModelIndex& index) const;
    QModelIndex indexOfNode(Node node) const;
    Node parentOf(Node node) const;
    Node firstChild(Node node) const { return childList_[childStart_[node]]; }
    uint32_t childCount(Node node) const { return childStart_[node + 1] - childStart_[node]; }
    // Nodes after `node` up to this one are its descendants (the catalog is in depth-first order).
    Node subtreeEnd(Node node) const;
    void setCheck(Node node, Qt::CheckState state);
    void toggle(Node node, Qt::CheckState state);

    const OpenBook& book_;
    std::function<QVariant(int)> decoration_;
    mutable std::array<QVariant, 10> decorations_;  // by icon code, made when first asked
    // Children of node n: childList_[childStart_[n] .. childStart_[n + 1]), in catalog order.
    std::vector<uint32_t> childStart_;
    std::vector<Node> childList_;
    std::vector<uint32_t> row_;    // a node's row under its parent
    std::vector<uint8_t> checks_;  // a node's Qt::CheckState
    int checkedCount_ = 0;
};

}  // namespace folivo
