/*
 * Edits the pages of written files and keeps the rows that show them in step, with undo and redo.
 * An edit finds the rows of the chosen page's file, describes the new document as a list of old
 * page indexes with turns, and has the file replaced; only after that do the rows change and a
 * step go onto the undo stack. A step holds the rows before and after, plus either two kept copies
 * of the file or its place in the trash. Records and thumbnails are parallel lists: one index must
 * mean the same page in both.
 */
#include "editing/PageEditor.h"

#include "editing/DocumentRewrite.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet {

namespace {

// An empty `documentPath` marks a page that is a file of its own, found by `fileName`; otherwise
// several rows can share one document.
std::string fileOf(const PageRecord& record) {
    return record.documentPath.empty() ? record.fileName : record.documentPath;
}

bool syncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    // close comes first in the condition so that the descriptor is released even when fsync
    // failed.
    return ::close(fd) == 0 && synced;
}

// The record and thumbnail of a page turned by `quarterTurns` clockwise.
void turnRow(PageRecord& record, ImageFrame& thumbnail, int quarterTurns) {
    // Only an odd number of quarter turns exchanges the sides: 2480 by 3508 becomes 3508 by 2480
    // after one or three, and stays as it is after two. The resolutions follow their axes.
    if (quarterTurns % 2 != 0) {
        std::swap(record.width, record.height);
        std::swap(record.xResolution, record.yResolution);
    }
    if (!thumbnail.empty()) {
        turnFrame(thumbnail, quarterTurns);
    }
}

ImageFrame copyOf(const ImageFrame& frame) {
    ImageFrame copy;
    if (!frame.empty()) {
        frame.copyTo(copy);
    }
    return copy;
}

// The order of the pages 0 .. count - 1 that `order` asks for.
std::vector<int> orderedPages(DocumentOrder order, int count) {
    // For five pages, Reverse gives 4 3 2 1 0. Otherwise the fronts are 0 1 2 and the backs 3 4,
    // which gives 0 3 1 4 2, or 0 4 1 3 2 when the backs are reversed first.
    std::vector<int> pages(static_cast<std::size_t>(count));
    std::iota(pages.begin(), pages.end(), 0);
    if (order == DocumentOrder::Reverse) {
        std::reverse(pages.begin(), pages.end());
        return pages;
    }
    // The fronts are the first half (the larger one for an odd count), the backs the rest.
    const int fronts = (count + 1) / 2;
    std::vector<int> backs(pages.begin() + fronts, pages.end());
    if (order == DocumentOrder::InterleaveReversed) {
        std::reverse(backs.begin(), backs.end());
    }
    std::vector<int> interleaved;
    for (int i = 0; i < fronts; ++i) {
        interleaved.push_back(i);
        // With an odd count there is one front more than there are backs, so the last front stands
        // alone.
        if (static_cast<std::size_t>(i) < backs.size()) {
            interleaved.push_back(backs[static_cast<std::size_t>(i)]);
        }
    }
    return interleaved;
}

bool writeDocument(EditableKind kind, const std::string& from, const std::string& out,
                   const std::vector<PageSource>& pages, std::string& error) {
    switch (kind) {
    case EditableKind::Pdf:
        return rewritePdf(from, out, pages, error);
    case EditableKind::Tiff:
        return rewriteTiff(from, out, pages, error);
    // Single JPEG, BMP and GIF files are handled by the caller before this point; what arrives
    // here has no pages to rearrange.
    default:
        error = from + " is not a document whose pages can be edited";
        return false;
    }
}

} // namespace

PageEditor::PageEditor(const Environment& environment, std::vector<PageRecord>& records,
                       std::vector<ImageFrame>& thumbnails)
    : environment_(environment), records_(records), thumbnails_(thumbnails) {}

PageEditor::~PageEditor() {
    forget();
}

// Drops the history together with the kept file versions it depends on. Clearing `store_` makes
// the next keepCopy create a new folder. A failure to delete the old one is ignored, since this
// also runs from the destructor.
void PageEditor::forget() {
    undo_.clear();
    redo_.clear();
    if (!store_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(store_, ignored);
        store_.clear();
    }
}

bool PageEditor::checkRow(int row, PageEdit& edit) const {
    // Rows are used as indexes into both lists, so an edit is refused while their lengths differ.
    if (records_.size() != thumbnails_.size()) {
        edit.error = "the list does not show every written page";
        return false;
    }
    if (row < 0 || static_cast<std::size_t>(row) >= records_.size()) {
        edit.error = "no page is chosen";
        return false;
    }
    return true;
}

// Returns the rows of the file in page order, so a position in the result is the page's index in
// the file. If rows 2, 3 and 5 show pages 3, 1 and 2, the result is 3, 5, 2. This holds only while
// the list has a row for each page of the document.
std::vector<int> PageEditor::fileRows(int row) const {
    const PageRecord& chosen = records_[static_cast<std::size_t>(row)];
    if (chosen.documentPath.empty()) {
        return {row};
    }
    std::vector<int> rows;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        if (records_[i].documentPath == chosen.documentPath) {
            rows.push_back(static_cast<int>(i));
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [this](int a, int b) {
        return records_[static_cast<std::size_t>(a)].pageNumber <
               records_[static_cast<std::size_t>(b)].pageNumber;
    });
    return rows;
}

std::vector<PageEditor::Row> PageEditor::copyRows(const std::vector<int>& rows) const {
    std::vector<Row> copies;
    for (const int row : rows) {
        const auto at = static_cast<std::size_t>(row);
        copies.push_back(Row{row, records_[at], copyOf(thumbnails_[at])});
    }
    // Sorted by list position, not page number, because swapRows relies on ascending indexes.
    std::sort(copies.begin(), copies.end(),
              [](const Row& a, const Row& b) { return a.index < b.index; });
    return copies;
}

void PageEditor::swapRows(const std::vector<Row>& out, const std::vector<Row>& in) {
    // Erases from the back so that the smaller indexes still to come stay valid: for rows 1 and 3,
    // row 3 goes first. Only the indexes in `out` matter, and they must fit the list as it is now.
    for (auto row = out.rbegin(); row != out.rend(); ++row) {
        records_.erase(records_.begin() + row->index);
        thumbnails_.erase(thumbnails_.begin() + row->index);
    }
    // Inserts in ascending order, so each row lands at its final index. The rows are copied, not
    // moved, because the step needs them again for a later undo or redo.
    for (const Row& row : in) {
        records_.insert(records_.begin() + row.index, row.record);
        thumbnails_.insert(thumbnails_.begin() + row.index, copyOf(row.thumbnail));
    }
}

// The rows come sorted, so the front is the topmost one. Without rows the choice falls on the top
// of the list, or -1 when it is empty.
int PageEditor::firstRowOf(const std::vector<Row>& rows) const {
    if (!rows.empty()) {
        return rows.front().index;
    }
    return records_.empty() ? -1 : 0;
}

bool PageEditor::keepCopy(const std::string& path, std::string& copy, std::string& error) {
    // The folder is made on the first edit. mkdtemp fills in the X characters in place, and
    // `store_` is set only once the folder exists, so a failed attempt is tried again next time.
    if (store_.empty()) {
        const std::string parent = environment_.cacheHome + "/VmQuillet/edits";
        std::string folder = parent + "/session-XXXXXX";
        if (!createFolders(parent, 0700) || ::mkdtemp(folder.data()) == nullptr) {
            error = "cannot make a folder for the versions of edited files in " + parent + ": " +
                    std::strerror(errno);
            return false;
        }
        store_ = folder;
    }
    // The running number gives each version its own name, so two edits of one file do not
    // overwrite each other's copies.
    copy = store_ + "/" + std::to_string(++copies_);
    std::error_code failure;
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing,
                               failure);
    if (failure) {
        error = "cannot keep a copy of " + path + ": " + failure.message();
        return false;
    }
    return true;
}

bool PageEditor::replaceFile(const std::string& target,
                             const std::function<bool(const std::string&, std::string&)>& write,
                             std::string& error) {
    const std::string folder = folderOf(target);
    // The new version is written beside the target because rename replaces a file in one step only
    // within one file system. For /scans/a.pdf the name starts with /scans/.a.pdf.edit-. The
    // target must include its folder, or substr would cut the wrong part.
    std::string temp = folder + "/." + target.substr(folder.size() + 1) + ".edit-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write in " + folder + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    struct stat status {};
    const bool written = write(temp, error);
    // mkostemp makes a file that only its owner can read, so the permission bits of the old file
    // are carried over. This comes after the write, which may have put a new file at the path. A
    // target that does not exist has no bits to copy and is no failure.
    if (!written || (::stat(target.c_str(), &status) == 0 &&
                     ::chmod(temp.c_str(), status.st_mode & 07777) != 0)) {
        ::unlink(temp.c_str());
        if (error.empty()) {
            error = "cannot write a new version of " + target;
        }
        return false;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    if (!syncPath(temp, O_RDONLY)) {
        ::unlink(temp.c_str());
        error = "cannot write a new version of " + target + ": " + std::strerror(errno);
        return false;
    }
    // Called, when set, with the new version complete and the old one still in place.
    if (beforeReplace_) {
        beforeReplace_(temp, target);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        error = "cannot replace " + target + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    // Makes the rename itself durable. The result is not checked because the target has already
    // been replaced.
    syncPath(folder, O_RDONLY | O_DIRECTORY);
    return true;
}

bool PageEditor::restoreVersion(const std::string& target, const std::string& version,
                                std::string& error) {
    // Copies the kept version instead of moving it, so the same step can be undone and redone
    // repeatedly, and goes through replaceFile so the target changes in one step.
    return replaceFile(
        target,
        [&](const std::string& out, std::string& failed) {
            std::error_code failure;
            std::filesystem::copy_file(version, out,
                                       std::filesystem::copy_options::overwrite_existing, failure);
            failed = failure ? failure.message() : std::string();
            return !failure;
        },
        error);
}

PageEdit PageEditor::trashFile(int row) {
    PageEdit edit;
    Step step;
    step.path = fileOf(records_[static_cast<std::size_t>(row)]);
    step.trashed = true;
    // `rowsAfter` stays empty: the whole file goes, and undo later puts these rows back. No
    // version is kept in the store, as the trash holds the file.
    step.rowsBefore = copyRows(fileRows(row));
    if (!moveToTrash(environment_, step.path, step.trash, edit.error)) {
        return edit;
    }
    swapRows(step.rowsBefore, step.rowsAfter);
    undo_.push_back(std::move(step));
    // A new edit ends the redo history, whose steps describe rows and files as they were before
    // it.
    redo_.clear();
    edit.done = true;
    // The same index now shows the row that followed; after the last row was deleted, the new last
    // one is chosen.
    edit.row = records_.empty() ? -1 : std::min(row, static_cast<int>(records_.size()) - 1);
    return edit;
}

PageEdit PageEditor::rewriteDocument(int row, const std::vector<int>& pageSources,
                                     std::vector<int> quarterTurns, int selectPlace) {
    PageEdit edit;
    const std::vector<int> rows = fileRows(row);
    // `rows` is in page order and `slots` in list order. New page n takes the nth slot, so the
    // document keeps its places in the list even when its rows are scattered. With one page fewer
    // the last slot is dropped: slots 4, 5, 6 become 4, 5.
    std::vector<int> slots = rows;
    std::sort(slots.begin(), slots.end());
    // Turns are given per new place; an empty or short list is filled up with zeros, meaning no
    // turn.
    quarterTurns.resize(pageSources.size(), 0);

    Step step;
    step.path = fileOf(records_[static_cast<std::size_t>(row)]);
    step.rowsBefore = copyRows(rows);
    std::vector<PageSource> pages;
    for (std::size_t place = 0; place < pageSources.size(); ++place) {
        const int source = pageSources[place];
        pages.push_back(PageSource{source, quarterTurns[place]});
        const auto from = static_cast<std::size_t>(rows[static_cast<std::size_t>(source)]);
        Row page{slots[place], records_[from], copyOf(thumbnails_[from])};
        // Pages are numbered anew from 1 in their new order, which fileRows needs to find the
        // right page at the next edit.
        page.record.pageNumber = static_cast<std::int32_t>(place + 1);
        turnRow(page.record, page.thumbnail, quarterTurns[place]);
        step.rowsAfter.push_back(std::move(page));
    }
    const bool single = records_[static_cast<std::size_t>(row)].documentPath.empty();
    // A page that is a file of its own keeps the number it had, since that is not a position
    // within a document.
    if (single) {
        step.rowsAfter.front().record.pageNumber =
            records_[static_cast<std::size_t>(row)].pageNumber;
    }
    const EditableKind kind = editableKindOf(step.path);
    // Matters only for single images, where the first turn is the only one: 1 is clockwise, and 3
    // is counter-clockwise.
    const bool clockwise = !quarterTurns.empty() && quarterTurns.front() == 1;
    const auto write = [&](const std::string& out, std::string& error) {
        if (single && kind == EditableKind::Jpeg) {
            int width = 0, height = 0;
            if (!turnJpeg(step.path, out, clockwise, width, height, error)) {
                return false;
            }
            // The lossless turn may trim an edge, so the real size replaces the swapped one from
            // turnRow. It must be set before the rows go into the list below.
            step.rowsAfter.front().record.width = width;
            step.rowsAfter.front().record.height = height;
            return true;
        }
        if (single && kind == EditableKind::OtherImage) {
            return turnImage(step.path, out, clockwise, error);
        }
        return writeDocument(kind, step.path, out, pages, error);
    };
    // The order matters: the old content must be copied before replaceFile takes its place, and
    // the new content can be copied only afterwards. The rows are still untouched if one of the
    // three fails.
    if (!keepCopy(step.path, step.before, edit.error) ||
        !replaceFile(step.path, write, edit.error) ||
        !keepCopy(step.path, step.after, edit.error)) {
        return edit;
    }
    swapRows(step.rowsBefore, step.rowsAfter);
    // Read before the step is moved onto the stack, which empties `rowsAfter`.
    edit.row = step.rowsAfter[static_cast<std::size_t>(selectPlace)].index;
    undo_.push_back(std::move(step));
    redo_.clear();
    edit.done = true;
    return edit;
}

PageEdit PageEditor::deletePage(int row) {
    PageEdit edit;
    if (!checkRow(row, edit)) {
        return edit;
    }
    const std::vector<int> rows = fileRows(row);
    // A document keeps at least one page, so deleting the only one means moving the file to the
    // trash.
    if (rows.size() == 1) {
        return trashFile(row);
    }
    const auto place = static_cast<int>(std::find(rows.begin(), rows.end(), row) - rows.begin());
    std::vector<int> kept;
    for (int page = 0; page < static_cast<int>(rows.size()); ++page) {
        if (page != place) {
            kept.push_back(page);
        }
    }
    // The page that followed takes the selection. After deleting the last of three pages, place 2
    // no longer exists and place 1 is chosen.
    return rewriteDocument(row, kept, {}, std::min(place, static_cast<int>(kept.size()) - 1));
}

PageEdit PageEditor::turnPage(int row, bool clockwise) {
    PageEdit edit;
    if (!checkRow(row, edit)) {
        return edit;
    }
    const std::vector<int> rows = fileRows(row);
    const auto place = static_cast<int>(std::find(rows.begin(), rows.end(), row) - rows.begin());
    // The order stays 0, 1, 2 and so on; only the chosen place gets a turn, with 3 quarter turns
    // standing for one counter-clockwise.
    std::vector<int> same(rows.size());
    std::iota(same.begin(), same.end(), 0);
    std::vector<int> turns(rows.size(), 0);
    turns[static_cast<std::size_t>(place)] = clockwise ? 1 : 3;
    return rewriteDocument(row, same, turns, place);
}

PageEdit PageEditor::movePage(int row, int targetRow) {
    PageEdit edit;
    if (!checkRow(row, edit) || !checkRow(targetRow, edit)) {
        return edit;
    }
    const std::vector<int> rows = fileRows(row);
    const auto from = std::find(rows.begin(), rows.end(), row) - rows.begin();
    const auto to = std::find(rows.begin(), rows.end(), targetRow) - rows.begin();
    // A target row from another file is not among `rows`, so find returns the end and `to` equals
    // the size.
    if (rows.size() < 2 || to == static_cast<std::ptrdiff_t>(rows.size())) {
        edit.error = "a page moves only within its own document";
        return edit;
    }
    if (from == to) {
        edit.error = "the page is there already";
        return edit;
    }
    std::vector<int> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    // Erasing first and inserting at `to` puts the page exactly at the target's old place in both
    // directions. Of four pages, moving 0 to 2 gives 1 2 0 3, and moving 3 to 1 gives 0 3 1 2.
    order.erase(order.begin() + from);
    order.insert(order.begin() + to, static_cast<int>(from));
    return rewriteDocument(row, order, {}, static_cast<int>(to));
}

PageEdit PageEditor::orderDocument(int row, DocumentOrder order) {
    PageEdit edit;
    if (!checkRow(row, edit)) {
        return edit;
    }
    const std::vector<int> rows = fileRows(row);
    if (rows.size() < 2) {
        edit.error = "only the pages of a multi-page document are put in order";
        return edit;
    }
    return rewriteDocument(row, orderedPages(order, static_cast<int>(rows.size())), {}, 0);
}

PageEdit PageEditor::undo() {
    PageEdit edit;
    if (undo_.empty()) {
        edit.error = "nothing to undo";
        return edit;
    }
    // The file is restored first and the rows follow. On failure the step stays on the stack, so
    // the undo can be tried again.
    Step& step = undo_.back();
    const bool restored = step.trashed ? restoreFromTrash(step.trash, edit.error)
                                       : restoreVersion(step.path, step.before, edit.error);
    if (!restored) {
        return edit;
    }
    // The indexes in the step are those from the time of the edit, so they fit only if the rows up
    // to them have not shifted since.
    swapRows(step.rowsAfter, step.rowsBefore);
    edit.done = true;
    edit.row = firstRowOf(step.rowsBefore);
    // `step` refers to the last element of the stack, so it is moved over before that element is
    // popped.
    redo_.push_back(std::move(step));
    undo_.pop_back();
    return edit;
}

PageEdit PageEditor::redo() {
    PageEdit edit;
    if (redo_.empty()) {
        edit.error = "nothing to redo";
        return edit;
    }
    Step& step = redo_.back();
    // Trashing again fills `step.trash` anew, which the next undo needs to find the file.
    const bool replaced = step.trashed
                              ? moveToTrash(environment_, step.path, step.trash, edit.error)
                              : restoreVersion(step.path, step.after, edit.error);
    if (!replaced) {
        return edit;
    }
    swapRows(step.rowsBefore, step.rowsAfter);
    edit.done = true;
    // An empty `rowsAfter` means the file went to the trash again, so the choice falls on the row
    // now at the first removed index, or on the last row if the list ends before it.
    edit.row = step.rowsAfter.empty()
                   ? (records_.empty() ? -1
                                       : std::min(step.rowsBefore.front().index,
                                                  static_cast<int>(records_.size()) - 1))
                   : step.rowsAfter.front().index;
    undo_.push_back(std::move(step));
    redo_.pop_back();
    return edit;
}

} // namespace quillet
