// The matching demonstration the sift module runs as the main program.
#include "demonstration.h"

namespace ordano::sift {
namespace {

using rt::Ref;

// Both paths are resolved against the process's working directory, not the module's file.
constexpr const char* kObjectFile = "../test/data/box.png";
constexpr const char* kSceneFile = "../test/data/box_in_scene.png";

// The builtins the demonstration uses, looked up once.
struct Builtins {
    // load resolves each name once through m.builtin and fails if any lookup failed. The helpers
    // then call these references instead of looking the names up again.
    Ref print, len, round, zip, max, int_type;
    int load(rt::Module& m) {
        print.reset(m.builtin("print"));
        len.reset(m.builtin("len"));
        round.reset(m.builtin("round"));
        zip.reset(m.builtin("zip"));
        max.reset(m.builtin("max"));
        int_type.reset(m.builtin("int"));
        return print && len && round && zip && max && int_type ? 0 : -1;
    }
};

// Image.open(path).convert(mode)
PyObject* read_image(const char* path, const char* mode) {
    // Image is read from the module globals, and convert takes a PIL mode: "L" for greyscale or
    // "RGB".
    Ref image(rt::global("Image"));
    Ref file(PyUnicode_FromString(path)), conversion(PyUnicode_FromString(mode));
    if (!image || !file || !conversion) return nullptr;
    Ref opened(rt::call_method(image.get(), "open", {file.get()}));
    return opened ? rt::call_method(opened.get(), "convert", {conversion.get()}) : nullptr;
}

// t = time.time(); <records> = sift_task.detect(<image>); print("--", time.time() - t)
int timed_detection(rt::Module& m, const Builtins& builtins, const char* records, const char* image) {
    // Every value passes through module globals, as the script's statements would leave them. The
    // start time is bound as t and the detection result under the name in `records`. After
    // time.time is looked up again, the elapsed time is computed from the t read back.
    Ref clock(rt::global_attr("time", "time"));
    if (!clock || m.bind("t", rt::call(clock.get(), {})) < 0) return -1;
    Ref task(rt::global("sift_task")), picture(rt::global(image));
    if (!task || !picture) return -1;
    if (m.bind(records, rt::call_method(task.get(), "detect", {picture.get()})) < 0) return -1;
    clock.reset(rt::global_attr("time", "time"));
    Ref now(clock ? rt::call(clock.get(), {}) : nullptr);
    Ref start(rt::global("t"));
    if (!now || !start) return -1;
    Ref elapsed(PyNumber_Subtract(now.get(), start.get()));
    Ref dash(PyUnicode_FromString("--"));
    if (!elapsed || !dash) return -1;
    Ref printed(rt::call(builtins.print.get(), {dash.get(), elapsed.get()}));
    return printed ? 0 : -1;
}

// numpy.array([record["desc"] for record in <records>])
PyObject* descriptor_matrix(const char* records) {
    // Each record must be subscriptable by "desc"; numpy.array stacks the collected rows into one
    // matrix with one row per record.
    Ref list(rt::global(records));
    if (!list) return nullptr;
    Ref rows(PyList_New(0)), key(PyUnicode_FromString("desc"));
    Ref iterator(PyObject_GetIter(list.get()));
    if (!rows || !key || !iterator) return nullptr;
    while (Ref record{PyIter_Next(iterator.get())}) {
        Ref row(PyObject_GetItem(record.get(), key.get()));
        if (!row || PyList_Append(rows.get(), row.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Ref array(rt::global_attr("numpy", "array"));
    return array ? rt::call(array.get(), {rows.get()}) : nullptr;
}

// numpy.float32([<records>[k]["point"] for k in sim_index[side]])
PyObject* matched_points(const char* records, long side) {
    // sim_index comes from numpy.where, so side 0 gives the row indices, used with kp1, and side 1
    // the column indices, used with kp2. The k-th entries of both sides form one matched pair.
    Ref list(rt::global(records)), pairs(rt::global("sim_index"));
    if (!list || !pairs) return nullptr;
    Ref indices(PySequence_GetItem(pairs.get(), side));
    Ref points(PyList_New(0)), key(PyUnicode_FromString("point"));
    Ref iterator(indices ? PyObject_GetIter(indices.get()) : nullptr);
    if (!points || !key || !iterator) return nullptr;
    while (Ref k{PyIter_Next(iterator.get())}) {
        Ref record(PyObject_GetItem(list.get(), k.get()));
        Ref point(record ? PyObject_GetItem(record.get(), key.get()) : nullptr);
        if (!point || PyList_Append(points.get(), point.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Ref float32(rt::global_attr("numpy", "float32"));
    return float32 ? rt::call(float32.get(), {points.get()}) : nullptr;
}

// (height, width) of a colour array: `h, w = img.shape[:2]`.
int bind_extent(rt::Module& m, const char* image, const char* height, const char* width) {
    // A colour array has shape (height, width, 3). Its first two entries are unpacked and bound,
    // so a shape shorter than two fails in unpack.
    Ref shape(rt::global_attr(image, "shape"));
    Ref head(shape ? PySequence_GetSlice(shape.get(), 0, 2) : nullptr);
    Ref extent[2];
    if (!head || rt::unpack(head.get(), 2, extent) < 0) return -1;
    return m.bind(height, extent[0].release()) < 0 || m.bind(width, extent[1].release()) < 0 ? -1 : 0;
}

// round(<records>[index]["point"][axis] + shift)
PyObject* canvas_coordinate(const Builtins& builtins, const char* records, const char* index, long axis,
                            const char* shift) {
    // Entry 0 of a point serves as a canvas column and entry 1 as a row, matching how draw_pairs
    // passes them. A point (10.6, 20.2) with hdif 15 gives round(10.6) = 11 and round(35.2) = 35.
    Ref list(rt::global(records)), k(rt::global(index));
    if (!list || !k) return nullptr;
    Ref record(PyObject_GetItem(list.get(), k.get()));
    Ref key(PyUnicode_FromString("point"));
    if (!record || !key) return nullptr;
    Ref point(PyObject_GetItem(record.get(), key.get()));
    Ref coordinate(point ? PySequence_GetItem(point.get(), axis) : nullptr);
    if (!coordinate) return nullptr;
    if (shift) {
        Ref offset(rt::global(shift));
        if (!offset) return nullptr;
        coordinate.reset(PyNumber_Add(coordinate.get(), offset.get()));
        if (!coordinate) return nullptr;
    }
    return rt::call(builtins.round.get(), {coordinate.get()});
}

// Canvas rows above the object image: `hdif = int((h2 - h1) / 2)`.
PyObject* object_row_offset(const Builtins& builtins) {
    // Example: h1 = 200 and h2 = 480 give int(140.0) = 140. h1 = 481 gives int(-0.5) = 0, since
    // int truncates towards zero, and h1 = 483 gives -1, which is then clamped.
    Ref h1(rt::global("h1")), h2(rt::global("h2")), two(PyLong_FromLong(2));
    if (!h1 || !h2 || !two) return nullptr;
    Ref difference(PyNumber_Subtract(h2.get(), h1.get()));
    Ref half(difference ? PyNumber_TrueDivide(difference.get(), two.get()) : nullptr);
    Ref offset(half ? rt::call(builtins.int_type.get(), {half.get()}) : nullptr);
    if (!offset) return nullptr;
    // An object image two or more rows taller than the scene would start above the canvas (and
    // fail to fit); it starts at the top instead, where the canvas, as tall as it, holds it whole.
    const long rows = PyLong_AsLong(offset.get());
    if (rows == -1 && PyErr_Occurred()) return nullptr;
    return rows < 0 ? PyLong_FromLong(0) : offset.release();
}

// canvas[rows, cols] = image, each range given as (start, stop) globals or nullptr for an open end.
int paste(PyObject* canvas, const char* image, PyObject* row_start, PyObject* row_stop, PyObject* col_start,
          PyObject* col_stop) {
    // A null bound leaves that end of the slice open, so the step reads canvas[start:stop,
    // start:stop] = image.
    Ref picture(rt::global(image));
    Ref rows(PySlice_New(row_start, row_stop, nullptr)), cols(PySlice_New(col_start, col_stop, nullptr));
    if (!picture || !rows || !cols) return -1;
    Ref where(PyTuple_Pack(2, rows.get(), cols.get()));
    return where ? PyObject_SetItem(canvas, where.get(), picture.get()) : -1;
}

int compose_canvas(rt::Module& m, const Builtins& builtins) {
    // The canvas is w1 + w2 wide and max(h1, h2) tall, zero-filled uint8 with three channels. The
    // object goes in rows hdif to hdif + h1 of the left w1 columns, and the scene in rows 0 to h2
    // of the columns after them. Example: a 200×300 object and a 480×500 scene give a 480×800
    // canvas with the object in rows 140 to 340.
    Ref h1(rt::global("h1")), w1(rt::global("w1")), h2(rt::global("h2")), w2(rt::global("w2"));
    if (!h1 || !w1 || !h2 || !w2) return -1;
    if (m.bind("nWidth", PyNumber_Add(w1.get(), w2.get())) < 0) return -1;
    if (m.bind("nHeight", rt::call(builtins.max.get(), {h1.get(), h2.get()})) < 0) return -1;
    // hdif is bound as a global first and then read back, because draw_pairs later reads the same
    // global.
    if (m.bind("hdif", object_row_offset(builtins)) < 0) return -1;
    Ref height(rt::global("nHeight")), width(rt::global("nWidth")), three(PyLong_FromLong(3));
    Ref zeros(rt::global_attr("numpy", "zeros")), uint8(rt::global_attr("numpy", "uint8"));
    if (!height || !width || !three || !zeros || !uint8) return -1;
    Ref shape(PyTuple_Pack(3, height.get(), width.get(), three.get()));
    if (!shape || m.bind("newimg", rt::call(zeros.get(), {shape.get(), uint8.get()})) < 0) return -1;
    Ref canvas(rt::global("newimg")), hdif(rt::global("hdif"));
    if (!canvas || !hdif) return -1;
    Ref object_end(PyNumber_Add(hdif.get(), h1.get()));
    Ref scene_end(PyNumber_Add(w1.get(), w2.get()));
    if (!object_end || !scene_end) return -1;
    if (paste(canvas.get(), "img1", hdif.get(), object_end.get(), nullptr, w1.get()) < 0) return -1;
    return paste(canvas.get(), "img2", nullptr, h2.get(), w1.get(), scene_end.get());
}

// One line per pair, from the object point (moved down by hdif) to the scene point (moved right by w1).
int draw_pairs(rt::Module& m, const Builtins& builtins) {
    // zip(*sim_index) yields the (i, j) pairs. i, j, pt1 and pt2 are rebound as globals for every
    // pair, as a module-level loop would leave them. The colour (255, 0, 0) is given in the
    // canvas's RGB channel order.
    Ref pairs(rt::global("sim_index"));
    Ref columns(pairs ? PySequence_Tuple(pairs.get()) : nullptr);
    Ref zipped(columns ? PyObject_Call(builtins.zip.get(), columns.get(), nullptr) : nullptr);
    Ref iterator(zipped ? PyObject_GetIter(zipped.get()) : nullptr);
    Ref colour(Py_BuildValue("(iii)", 255, 0, 0));
    if (!iterator || !colour) return -1;
    while (Ref pair{PyIter_Next(iterator.get())}) {
        Ref ends[2];
        if (rt::unpack(pair.get(), 2, ends) < 0) return -1;
        if (m.bind("i", ends[0].release()) < 0 || m.bind("j", ends[1].release()) < 0) return -1;
        Ref x1(canvas_coordinate(builtins, "kp1", "i", 0, nullptr));
        Ref y1(x1 ? canvas_coordinate(builtins, "kp1", "i", 1, "hdif") : nullptr);
        if (!y1 || m.bind("pt1", PyTuple_Pack(2, x1.get(), y1.get())) < 0) return -1;
        Ref x2(canvas_coordinate(builtins, "kp2", "j", 0, "w1"));
        Ref y2(x2 ? canvas_coordinate(builtins, "kp2", "j", 1, nullptr) : nullptr);
        if (!y2 || m.bind("pt2", PyTuple_Pack(2, x2.get(), y2.get())) < 0) return -1;
        // cv2.line draws into newimg in place; its return value is checked only for failure.
        Ref line(rt::global_attr("cv2", "line"));
        Ref canvas(rt::global("newimg")), pt1(rt::global("pt1")), pt2(rt::global("pt2"));
        if (!line || !canvas || !pt1 || !pt2) return -1;
        Ref drawn(rt::call(line.get(), {canvas.get(), pt1.get(), pt2.get(), colour.get()}));
        if (!drawn) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// M = cv2.findHomography(src_pts, dst_pts, cv2.RANSAC, 5.0)[0], then the object's corners carried
// into the scene and outlined there.
int outline_object(rt::Module& m) {
    // cv2.findHomography returns the matrix together with an inlier mask, and only the matrix is
    // kept. 5.0 is the RANSAC reprojection threshold in pixels.
    Ref find(rt::global_attr("cv2", "findHomography")), ransac(rt::global_attr("cv2", "RANSAC"));
    Ref src(rt::global("src_pts")), dst(rt::global("dst_pts")), threshold(PyFloat_FromDouble(5.0));
    if (!find || !ransac || !src || !dst || !threshold) return -1;
    Ref found(rt::call(find.get(), {src.get(), dst.get(), ransac.get(), threshold.get()}));
    if (!found || m.bind("M", PySequence_GetItem(found.get(), 0)) < 0) return -1;

    m.line = __LINE__;
    Ref h1(rt::global("h1")), w1(rt::global("w1")), one(PyLong_FromLong(1)), zero(PyLong_FromLong(0));
    if (!h1 || !w1 || !one || !zero) return -1;
    Ref bottom(PyNumber_Subtract(h1.get(), one.get())), right(PyNumber_Subtract(w1.get(), one.get()));
    if (!bottom || !right) return -1;
    // The corners (0, 0), (0, h1 - 1), (w1 - 1, h1 - 1) and (w1 - 1, 0) are nested as one list of
    // four points, the (1, 4, 2) float32 shape that perspectiveTransform accepts.
    Ref corners(Py_BuildValue("[[[OO][OO][OO][OO]]]", zero.get(), zero.get(), zero.get(), bottom.get(), right.get(),
                              bottom.get(), right.get(), zero.get()));
    Ref float32(rt::global_attr("numpy", "float32"));
    if (!corners || !float32 || m.bind("pts", rt::call(float32.get(), {corners.get()})) < 0) return -1;

    m.line = __LINE__;
    Ref transform(rt::global_attr("cv2", "perspectiveTransform"));
    Ref pts(rt::global("pts")), homography(rt::global("M")), int32(rt::global_attr("numpy", "int32"));
    if (!transform || !pts || !homography || !int32) return -1;
    Ref mapped(rt::call(transform.get(), {pts.get(), homography.get()}));
    // The mapped corners are cast to int32, since polylines takes integer points.
    if (!mapped || m.bind("dst", rt::call_method(mapped.get(), "astype", {int32.get()})) < 0) return -1;

    m.line = __LINE__;
    Ref polylines(rt::global_attr("cv2", "polylines")), line_type(rt::global_attr("cv2", "LINE_AA"));
    Ref scene(rt::global("img2")), outline(rt::global("dst")), white(PyLong_FromLong(255));
    if (!polylines || !line_type || !scene || !outline || !white) return -1;
    // The closed outline is drawn with value 255, thickness 1 and anti-aliasing, and the call's
    // return value is bound back to img2. This happens before compose_canvas copies img2 into the
    // canvas, so the outline appears there.
    return m.bind("img2", rt::call(polylines.get(), {scene.get(), outline.get(), Py_True, white.get(), one.get(),
                                                     line_type.get()}));
}

}  // namespace

// The statements run in script order, with m.line set before each one. The images are read twice:
// in greyscale for detection and matching, then in RGB as arrays for drawing. As a result, h1, w1,
// h2 and w2 describe the colour arrays.
int run_demonstration(rt::Module& m) {
    Builtins builtins;
    if (builtins.load(m) < 0) return -1;

    m.line = __LINE__;
    if (m.import("numpy", "numpy") < 0) return -1;
    m.line = __LINE__;
    if (m.from_import("plt", "matplotlib", "pyplot") < 0) return -1;
    m.line = __LINE__;
    if (m.from_import("Image", "PIL", "Image") < 0) return -1;
    m.line = __LINE__;
    if (m.import("time", "time") < 0) return -1;
    m.line = __LINE__;
    if (m.from_import("similar", "ordano.algorithm", "similar") < 0) return -1;
    m.line = __LINE__;
    if (m.import("cv2", "cv2") < 0) return -1;

    m.line = __LINE__;
    // sift_task is built as SIFT(upsample=True), and a match needs a cosine similarity of at least
    // 0.95.
    if (m.bind("upsample", Py_NewRef(Py_True)) < 0) return -1;
    m.line = __LINE__;
    if (m.bind("threshold", PyFloat_FromDouble(0.95)) < 0) return -1;
    m.line = __LINE__;
    if (m.bind("img1", read_image(kObjectFile, "L")) < 0) return -1;
    m.line = __LINE__;
    if (m.bind("img2", read_image(kSceneFile, "L")) < 0) return -1;

    m.line = __LINE__;
    {
        // The keyword dictionary is built only once both the class and the setting were found, and
        // the call passes no positional arguments.
        Ref sift_class(rt::global("SIFT")), setting(rt::global("upsample"));
        Ref kwargs(sift_class && setting ? Py_BuildValue("{sO}", "upsample", setting.get()) : nullptr);
        Ref no_args(PyTuple_New(0));
        if (!kwargs || !no_args) return -1;
        if (m.bind("sift_task", PyObject_Call(sift_class.get(), no_args.get(), kwargs.get())) < 0) return -1;
    }
    m.line = __LINE__;
    if (timed_detection(m, builtins, "kp1", "img1") < 0) return -1;
    m.line = __LINE__;
    if (timed_detection(m, builtins, "kp2", "img2") < 0) return -1;

    m.line = __LINE__;
    // des1 and des2 hold one descriptor row per keypoint. similar.cosine compares them, and
    // numpy.where(sim >= threshold) gives the index arrays of every pair that reaches the
    // threshold.
    if (m.bind("des1", descriptor_matrix("kp1")) < 0) return -1;
    m.line = __LINE__;
    if (m.bind("des2", descriptor_matrix("kp2")) < 0) return -1;
    m.line = __LINE__;
    {
        Ref cosine(rt::global_attr("similar", "cosine")), des1(rt::global("des1")), des2(rt::global("des2"));
        if (!cosine || !des1 || !des2 || m.bind("sim", rt::call(cosine.get(), {des1.get(), des2.get()})) < 0) return -1;
    }
    m.line = __LINE__;
    {
        Ref where(rt::global_attr("numpy", "where")), sim(rt::global("sim")), threshold(rt::global("threshold"));
        if (!where || !sim || !threshold) return -1;
        Ref similar_enough(PyObject_RichCompare(sim.get(), threshold.get(), Py_GE));
        if (!similar_enough || m.bind("sim_index", rt::call(where.get(), {similar_enough.get()})) < 0) return -1;
    }
    m.line = __LINE__;
    {
        Ref pairs(rt::global("sim_index"));
        Ref rows(pairs ? PySequence_GetItem(pairs.get(), 0) : nullptr);
        // The pair count is the length of the first index array, which has one entry per matched
        // pair.
        Ref count(rows ? rt::call(builtins.len.get(), {rows.get()}) : nullptr);
        Ref label(PyUnicode_FromString("匹配关键点数量:"));
        if (!count || !label || !Ref(rt::call(builtins.print.get(), {label.get(), count.get()}))) return -1;
    }

    m.line = __LINE__;
    if (m.bind("img1", read_image(kObjectFile, "RGB")) < 0) return -1;
    m.line = __LINE__;
    if (m.bind("img2", read_image(kSceneFile, "RGB")) < 0) return -1;
    for (const char* name : {"img1", "img2"}) {
        m.line = __LINE__;
        Ref array(rt::global_attr("numpy", "array")), image(rt::global(name));
        if (!array || !image || m.bind(name, rt::call(array.get(), {image.get()})) < 0) return -1;
    }
    m.line = __LINE__;
    if (bind_extent(m, "img1", "h1", "w1") < 0) return -1;
    m.line = __LINE__;
    if (bind_extent(m, "img2", "h2", "w2") < 0) return -1;

    // The matched points are collected before outline_object, which needs them for the homography.
    // The outline is drawn before the canvas is composed, and draw_pairs then draws its lines over
    // the pasted images.
    m.line = __LINE__;
    if (m.bind("src_pts", matched_points("kp1", 0)) < 0) return -1;
    m.line = __LINE__;
    if (m.bind("dst_pts", matched_points("kp2", 1)) < 0) return -1;
    m.line = __LINE__;
    if (outline_object(m) < 0) return -1;

    m.line = __LINE__;
    if (compose_canvas(m, builtins) < 0) return -1;
    m.line = __LINE__;
    if (draw_pairs(m, builtins) < 0) return -1;

    m.line = __LINE__;
    // The canvas goes onto pyplot's current axes, and the function returns 0 only if that call
    // succeeded.
    Ref imshow(rt::global_attr("plt", "imshow")), canvas(rt::global("newimg"));
    return imshow && canvas && Ref(rt::call(imshow.get(), {canvas.get()})) ? 0 : -1;
}

}  // namespace ordano::sift
