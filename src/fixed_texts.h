/*
 * Holds the wording of log lines and messages as compile-time constants, grouped by the part of
 * the program that reports them. fmt fills the placeholders by position, so adding, dropping or
 * swapping one changes what every caller has to pass. The constants are inline, so including the
 * header in many sources still gives one definition of each.
 */
#pragma once

// Texts that operators' log searches, alerts and peers already match on. Keep them byte for byte,
// odd spellings and blanks included: a "fixed" text is a broken alert somewhere else.
// Placeholders are fmt's; a text without one is a prefix the caller completes.

namespace fixed_texts {

// Webhook intake and the disk queue.
inline constexpr char kReceiveContent[] = "Receive content:{}";
inline constexpr char kParseRequestJsonError[] = "Parse request json error:";
inline constexpr char kGetQueueFilenameError[] = "Get queue filename error:{}";
// Begins like the text above up to the colon, so one search for "Get queue filename error:" finds
// both; here a blank follows the colon.
inline constexpr char kQueueFilenameRepeat[] =
    "Get queue filename error: filename is repeat,try timeout.";
inline constexpr char kWriteToQueueFile[] = "Write to queue file:{}";
inline constexpr char kWriteToQueueFileError[] = "Write to queue file error {}";
// The first argument lands in the brackets and the second after the colon: "a" and "b" give "Read
// queue file error[a]:b". The other bracketed texts below follow the same order.
inline constexpr char kReadQueueFileError[] = "Read queue file error[{}]:{}";
inline constexpr char kJsonDecodeDbContentError[] = "Json decode db content error:{}";
inline constexpr char kRemoveQueueFileError[] = "Remove queue file error:remove {}: {}";
// The blank at the end separates the words from what the caller appends; trimming it would run the
// two together.
inline constexpr char kFindQueueFile[] = "find a queue file ";
inline constexpr char kThumbServerInited[] = "Thumb server inited ,last queue id is {}";
inline constexpr char kNoQueueFile[] = "No any queue file,waitting ...";
inline constexpr char kQueueJobFailed[] = "Queue job failed:{}";

// Thumbnails.
inline constexpr char kLoadConfigErr[] = "Load config err:{}";
inline constexpr char kPresignError[] = "Got an error retrieving pre-signed object:{}";
inline constexpr char kSignedUrl[] = "Signed url:{}";
inline constexpr char kMkdirError[] = "Mkdir error:{}";
// A blank follows the colon here but not in the line above, so a search pattern has to allow for
// both.
inline constexpr char kDownError[] = "Down error: {}";
inline constexpr char kDownLoadFail[] = "Down load file fail,return code: {}";
inline constexpr char kDecodeFileError[] = "Decode file error[{}]:{}";
inline constexpr char kResizeFileError[] = "Resize file error[{}]:{}";
inline constexpr char kEncodeFileError[] = "Encode file error[{}]:{}";
inline constexpr char kGetVideFrameError[] = "Get vide frame file error[{}]:{}";
inline constexpr char kEmptyVideoFrame[] = "Get video frame image error, empty return.";
inline constexpr char kUnsupportFileType[] = "Unsupport file type,don't thumb files:{}";
inline constexpr char kUploadError[] = "Got error uploading file[{}]:{}";
inline constexpr char kThumbSuccess[] = "Thumb file success:{}";
inline constexpr char kDeleteThumbErr[] = "Delete item's thumb file err:{}";
inline constexpr char kDeleteThumbSuccess[] = "Delete item's thumb file success:{}";
inline constexpr char kOrientationConvertError[] = "failed to convert type of orientation, err: {}";
// The formatter's note on a surplus argument: kind of error, then its text.
inline constexpr char kOrientationMissing[] = "failed to get orientation, err: %!(EXTRA {}={})";

// Callbacks.
inline constexpr char kCallbackRequestSend[] = "Callback request send :{}";
inline constexpr char kCallbackRequestTimeout[] = "Callback request timeout:{}";
inline constexpr char kCallbackUrlError[] = "Callback url error:{}";
// A comma follows "error" here and a colon in the text above, so a search for "Callback url
// error:" finds only that one.
inline constexpr char kCallbackUrlStatus[] = "Callback url error,response code:{}";
inline constexpr char kCallbackResponseBody[] = "Callback response body :{}";

// The image proxy.
inline constexpr char kHitCacheFile[] = "hit cache file:{}";
inline constexpr char kTempFileSaveFail[] = "Temp file save fail[{}]:{}";
// These three report that fetching, processing or saving a video thumbnail failed. The colon is
// the full-width one, so a search with an ASCII colon misses them, and the file has to stay in
// UTF-8 to keep their bytes.
inline constexpr char kVideoStillFetchFailed[] = "获取视频缩略图失败：{}";
inline constexpr char kVideoStillMakeFailed[] = "处理视频缩略图失败：{}";
inline constexpr char kVideoStillSaveFailed[] = "保存视频缩略图失败：{}";

// The proxy cache's nightly clean-up.
inline constexpr char kOneDayWorkReady[] = "One day work ready to start {}";
inline constexpr char kStartClearTempFile[] = "Start to clear temp file";
inline constexpr char kClearTempFileError[] = "Clear temp file[{}] error:{}";
inline constexpr char kClearTempFileEnd[] = "Clear temp file end,rm files:{}";
inline constexpr char kClearTempPanic[] = "Clear temp path panic recover:";

// The process shell and the HTTP server.
inline constexpr char kListenAndServe[] = "ListenAndServe:  {}";
inline constexpr char kServerRunning[] = "http server Running on http://{}:{}";
// Two blanks stand before the placeholder and both reach the log.
inline constexpr char kRequestUrlIs[] = "the request url is  {}";
inline constexpr char kHandlerCrashed[] = "Handler crashed with error {}";
// The escaped quotes are part of the output: a line abc is reported as "abc", quotes included.
inline constexpr char kConfigLineError[] = "read the content error: \"{}\", should key = val";
inline constexpr char kFlagNotDefined[] = "flag provided but not defined: -{}";
// The line break is part of the text, so whatever is written next starts on its own line.
inline constexpr char kUsageOf[] = "Usage of {}:\n";
// Shares the start "Rotate: " with the next text, so a search for that prefix finds both.
inline constexpr char kRotateNoFreeNumber[] = "Rotate: Cannot find free log number to rename {}";
inline constexpr char kRotateError[] = "Rotate: {}";
inline constexpr char kCompiledCommand[] = "{} compiled command: ffmpeg";

} // namespace fixed_texts
