# Nearly every unit here is a page of our own code after some ten thousand lines of Qt headers,
# and parsing those is most of what the compiler does. They are compiled once for each set of Qt
# modules a target uses and reused by every target with the same set: the compiler takes a
# precompiled header only where each macro it was made with is defined the same way, and the Qt
# modules decide those macros.
option(QUORVANE_PCH "Precompile the Qt headers shared by the units" ON)

set(_quorvane_pch_headers_Core
    <QByteArray> <QDateTime> <QDir> <QElapsedTimer> <QFile> <QFileInfo> <QList> <QObject>
    <QProcess> <QRegularExpression> <QString> <QStringList> <QTemporaryDir> <QTimer>
    <functional> <memory> <optional>)
set(_quorvane_pch_headers_Gui <QColor> <QPainter>)
set(_quorvane_pch_headers_Widgets
    <QApplication> <QCheckBox> <QLabel> <QLineEdit> <QMessageBox> <QPushButton> <QWidget>)
set(_quorvane_pch_headers_SerialPort)
set(_quorvane_pch_headers_Test <QtTest>)
set(_quorvane_pch_modules Core Gui Widgets SerialPort Test)
# The serial port module's macro appears in no header below, so one header serves targets with and
# without it: the compiler accepts macros the header never saw.
set(_quorvane_pch_shared_modules SerialPort)

# The Qt modules whose usage requirements reach `target`'s own units, sorted.
function(_quorvane_qt_modules out target)
  get_target_property(queue ${target} LINK_LIBRARIES)
  set(seen)
  set(modules)
  while(queue)
    list(POP_FRONT queue item)
    if(NOT item OR item IN_LIST seen OR item MATCHES "^\\$<LINK_ONLY:")
      continue()
    endif()
    list(APPEND seen ${item})
    if(item MATCHES "^Qt6::([A-Za-z]+)$")
      # Only the modules' macros matter; Qt6::Platform and the like carry flags alone.
      get_target_property(definitions ${item} INTERFACE_COMPILE_DEFINITIONS)
      if(CMAKE_MATCH_1 IN_LIST _quorvane_pch_modules OR definitions)
        list(APPEND modules ${CMAKE_MATCH_1})
      endif()
    elseif(NOT TARGET ${item})
      continue()
    else()
      get_target_property(imported ${item} IMPORTED)
      if(imported)
        continue() # a library of the system: no Qt behind it
      endif()
    endif()
    get_target_property(next ${item} INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND queue ${next})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES modules)
  list(SORT modules)
  set(${out} "${modules}" PARENT_SCOPE)
endfunction()

# Gives `target` the precompiled Qt headers of its set of modules; call it after the target's
# target_link_libraries. A target with modules not listed above compiles without.
function(quorvane_precompile target)
  if(NOT QUORVANE_PCH)
    return()
  endif()
  _quorvane_qt_modules(modules ${target})
  if(NOT modules)
    return()
  endif()
  set(headers)
  foreach(module IN LISTS modules)
    if(NOT module IN_LIST _quorvane_pch_modules)
      return()
    endif()
    list(APPEND headers ${_quorvane_pch_headers_${module}})
  endforeach()
  list(REMOVE_ITEM modules ${_quorvane_pch_shared_modules})
  list(JOIN modules "_" key)
  set(host quorvane_pch_${key})
  if(NOT TARGET ${host})
    set(unit ${CMAKE_BINARY_DIR}/quorvane_pch.cpp)
    if(NOT EXISTS ${unit})
      file(WRITE ${unit} "// Carries the precompiled headers; compiles to nothing.\n")
    endif()
    add_library(${host} STATIC EXCLUDE_FROM_ALL ${unit})
    list(TRANSFORM modules PREPEND "Qt6::" OUTPUT_VARIABLE qt)
    target_link_libraries(${host} PRIVATE ${qt})
    set_target_properties(${host} PROPERTIES AUTOMOC OFF)
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
  # Moc's unit is empty for most targets (their moc output is included by their source): loading
  # the header would cost it more than it saves.
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
                              PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
