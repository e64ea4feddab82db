#pragma once

#include <QAbstractItemView>
#include <QTest>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace quillet::test {

// The names of the plain files in `folder` (none when it cannot be read).
inline std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file()) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

// The labels of a list's items, in order.
inline std::vector<std::string> itemLabels(const QAbstractItemView& list) {
    std::vector<std::string> shown;
    for (int row = 0; row < list.model()->rowCount(); ++row) {
        shown.push_back(list.model()->index(row, 0).data().toString().toStdString());
    }
    return shown;
}

// A left click on the middle of item `row`, as the user clicks it.
inline void clickItem(QAbstractItemView& list, int row) {
    const QRect item = list.visualRect(list.model()->index(row, 0));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, item.center());
}

} // namespace quillet::test
