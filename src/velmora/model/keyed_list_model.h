#pragma once

#include <algorithm>
#include <vector>

#include <QAbstractListModel>

namespace velmora::model {

// List rows keyed by what they show: setting a new list keeps the row (and the
// delegate on it) of every key that stays, in the new order, removes the rows
// of keys that went and inserts rows for new keys. A card thus never changes the
// device it shows, and its dialogs outlive the polls that refresh it.
// Key is the row's key type; keyOf gives a row's key. Rows with one key: the
// later replaces the earlier in its place.
template <typename Row, typename Key>
class KeyedListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    const std::vector<Row>& rows() const { return rows_; }
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }

protected:
    virtual Key keyOf(const Row& row) const = 0;

    void setRows(const std::vector<Row>& next) {
        std::vector<Row> wanted;
        for (const auto& r : next) {
            auto same = std::find_if(wanted.begin(), wanted.end(), [&](const Row& w) { return keyOf(w) == keyOf(r); });
            if (same == wanted.end()) wanted.push_back(r);
            else *same = r;
        }
        auto wantedHas = [&](const Key& k) {
            return std::any_of(wanted.begin(), wanted.end(), [&](const Row& w) { return keyOf(w) == k; });
        };
        for (int row = static_cast<int>(rows_.size()) - 1; row >= 0; --row) {
            if (wantedHas(keyOf(rows_[static_cast<std::size_t>(row)]))) continue;
            beginRemoveRows({}, row, row);
            rows_.erase(rows_.begin() + row);
            endRemoveRows();
        }
        for (int row = 0; row < static_cast<int>(wanted.size()); ++row) {
            const auto& w = wanted[static_cast<std::size_t>(row)];
            auto at = std::find_if(rows_.begin() + row, rows_.end(), [&](const Row& r) { return keyOf(r) == keyOf(w); });
            if (at == rows_.end()) {
                beginInsertRows({}, row, row);
                rows_.insert(rows_.begin() + row, w);
                endInsertRows();
                continue;
            }
            int from = static_cast<int>(at - rows_.begin());
            if (from != row) {
                beginMoveRows({}, from, from, {}, row);
                Row moved = *at;
                rows_.erase(at);
                rows_.insert(rows_.begin() + row, moved);
                endMoveRows();
            }
            rows_[static_cast<std::size_t>(row)] = w;
        }
        if (!rows_.empty()) Q_EMIT dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
    }

    const Row* rowAt(const QModelIndex& index) const {
        if (!index.isValid() || index.row() >= rowCount()) return nullptr;
        return &rows_[static_cast<std::size_t>(index.row())];
    }

private:
    std::vector<Row> rows_;
};

}  // namespace velmora::model
