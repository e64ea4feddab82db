#pragma once

#include <cstddef>
#include <string>

namespace quillet {

class ImageFrame;
struct PageJob;

// What the transfer loop asks of the views while a batch comes in. The window implements it
// with its thumbnail list and image viewer; the batch tool with lines on its terminal. The
// loop knows nothing else of views.
//
// Every call is made on the transfer loop's thread (the user-interface thread), inside the
// session's handling of a source event, and must return without waiting for the source.
class ScanView {
public:
    virtual ~ScanView() = default;

    // A page was written to the job's records: the last entry of `pageRecords` goes into the
    // list with the last image of `thumbnailImages`. The page's file may still be queued for
    // conversion when this is called.
    virtual void thumbnailAdded() = 0;
    // False for a view that shows no thumbnails (a terminal): the loop then makes none, and
    // `thumbnailImages` gets an empty image beside each record.
    virtual bool showsThumbnails() const { return true; }

    // Saving is off: `page` (its buffer behind the page header, or the received JPEG bytes) is
    // shown as a live preview. The view makes its own copy of what it shows; the buffer is
    // released as soon as this returns.
    virtual void showPreview(const PageJob& page) = 0;

    // The batch is over: the viewer repaints.
    virtual void refresh() = 0;

    // A failure the user must see: `text` is the system's message ("Not enough disk space",
    // ...), `caption` the product title; a window shows it with the stop icon and an OK button.
    virtual void tellUser(const std::string& text, const std::string& caption) = 0;

    // A page of the batch did not become a file: the source gave it up, the loop could not take
    // it, or its conversion failed. `pageNumber` counts the batch's pages from 1, `reason` says
    // why in a few words. Conversion failures are reported here too, on this thread, once the
    // loop learns of them (after the next page or at the end of the batch).
    virtual void pageNotSaved(int pageNumber, const std::string& reason) {
        (void)pageNumber;
        (void)reason;
    }

    // One page of the batch is done (recorded, queued or previewed) and another follows. A
    // window lets its paint and timer events through here, so what the calls above showed
    // appears page by page; the source is not waiting on anything meanwhile.
    virtual void betweenPages() {}
    // Records of pages already listed now name another document or place in it (the page went
    // into the next document because the one its record named could not take it): a list
    // shows their labels anew.
    virtual void recordsRenamed() {}
    // The clean-up turned the page of `pageRecords[record]` before writing it: the record has
    // the size and resolution of the page as written now, and `thumbnail` is its image anew
    // (empty when thumbnails are off). A list shows the item anew.
    virtual void pageTurned(std::size_t record, const ImageFrame& thumbnail) {
        (void)record;
        (void)thumbnail;
    }

    // A blank page was left out (the scan job's blank-page test): it has no record, no file and
    // no number in the file names, and it is no page lost. `text` is "Page %d is blank: left
    // out" with `pageNumber`, which counts the batch's pages as pageNotSaved does.
    virtual void pageLeftOut(int pageNumber, const std::string& text) {
        (void)pageNumber;
        (void)text;
    }
};

} // namespace quillet
