#pragma once

#include "platform/Trash.h"
#include "records/ImageFrame.h"
#include "records/PageRecord.h"

#include <functional>
#include <string>
#include <vector>

namespace quillet {

struct Environment;

// The orders of a manually fed duplex batch, for a whole document.
enum class DocumentOrder {
    Interleave,         // fronts 1..k then backs 1..k become front 1, back 1, front 2, ...
    InterleaveReversed, // the backs were fed last page first: front 1, back k, front 2, ...
    Reverse,            // last page first
};

// What an edit (or its undo) did: `done` false with the reason in `error` when nothing was
// changed; `row` the row to show afterwards (the edited page in its new place), -1 for none.
struct PageEdit {
    bool done = false;
    std::string error;
    int row = -1;
};

// Edits the pages of the written files, with undo and redo for the session.
//
// The editor works on the thumbnail list's rows: `records[i]` (the job's pageRecords) and
// `thumbnails[i]` (the 80 x 80 image of row i) belong together, and every edit and every undo
// changes both with the files. The rows of one multi-page document are its pages in order.
//
// - Delete: a single-page file (or a document of one page) goes to the desktop trash and
//   comes back from it on undo, byte for byte; a page of a larger document is taken out of it.
// - Turn: a quarter turn within the file, lossless (JPEG by the lossless transform, PDF by
//   /Rotate, TIFF, BMP and GIF coded again without loss); the thumbnail is turned with it.
// - Move and order: the pages of a multi-page document in a new order.
//
// A document is never rewritten in place: the new version is written beside it, synced and
// renamed over it, so a process that dies on the way leaves the old document whole (and at
// most a hidden ".NAME.edit-XXXXXX" beside it). Undo and redo put the version of before or
// after the edit back the same way, from copies the editor keeps in a folder of its own under
// the cache folder, removed with the editor.
//
// Threads: one thread, the caller's; the conversion must not be writing the files meanwhile.
class PageEditor {
public:
    PageEditor(const Environment& environment, std::vector<PageRecord>& records,
               std::vector<ImageFrame>& thumbnails);
    ~PageEditor();
    PageEditor(const PageEditor&) = delete;
    PageEditor& operator=(const PageEditor&) = delete;

    PageEdit deletePage(int row);
    PageEdit turnPage(int row, bool clockwise);
    // Moves the page of `row` to the place of the page of `targetRow` in the same document.
    PageEdit movePage(int row, int targetRow);
    PageEdit orderDocument(int row, DocumentOrder order);

    PageEdit undo();
    PageEdit redo();
    bool canUndo() const { return !undo_.empty(); }
    bool canRedo() const { return !redo_.empty(); }
    // Every edit is forgotten (the rows were replaced, for instance by a new scan).
    void forget();

    // Called after a new version of `target` is complete at `written`, right before the
    // rename that makes it the document. For tests of a process that dies there.
    void setBeforeReplace(
        std::function<void(const std::string& written, const std::string& target)> hook) {
        beforeReplace_ = std::move(hook);
    }

private:
    struct Row {
        int index = 0;
        PageRecord record;
        ImageFrame thumbnail;
    };
    struct Step {
        std::string path;          // the file edited
        std::string before, after; // kept copies of its two versions (not for the trash)
        bool trashed = false;      // the file went to the trash
        TrashedFile trash;         // where
        std::vector<Row> rowsBefore, rowsAfter;
    };

    bool checkRow(int row, PageEdit& edit) const;
    // The rows of the file of `row`: its page rows in page order for a document.
    std::vector<int> fileRows(int row) const;
    std::vector<Row> copyRows(const std::vector<int>& rows) const;
    // Rewrites the file of `row` with, at each place, the old page `pageSources[place]` turned
    // by `quarterTurns[place]`, and records the step; the row of place `selectPlace` is shown.
    PageEdit rewriteDocument(int row, const std::vector<int>& pageSources,
                             std::vector<int> quarterTurns, int selectPlace);
    PageEdit trashFile(int row);
    // Writes a version of `target` with `write` and renames it over the target.
    bool replaceFile(const std::string& target,
                     const std::function<bool(const std::string&, std::string&)>& write,
                     std::string& error);
    // Puts the kept copy `version` in place of `target`, as replaceFile does.
    bool restoreVersion(const std::string& target, const std::string& version, std::string& error);
    bool keepCopy(const std::string& path, std::string& copy, std::string& error);
    void swapRows(const std::vector<Row>& out, const std::vector<Row>& in);
    int firstRowOf(const std::vector<Row>& rows) const;

    const Environment& environment_;
    std::vector<PageRecord>& records_;
    std::vector<ImageFrame>& thumbnails_;
    std::vector<Step> undo_, redo_;
    std::string store_; // the folder of the kept copies, made at the first edit
    int copies_ = 0;
    std::function<void(const std::string&, const std::string&)> beforeReplace_;
};

} // namespace quillet
