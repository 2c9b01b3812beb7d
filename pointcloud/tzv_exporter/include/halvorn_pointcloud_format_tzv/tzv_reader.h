// The TZV reader: FileReader (an opened TZV container with its file record and, per level, a
// directory and a geometry reader, per attribute an embedded attribute reader) and TZVReader,
// the PointCloudReader over one FileReader, with the tile loading functions.
//
// Opening reads the container's part table and the part "file" directly, then every other
// header (directory records, geometry definitions, attribute definitions and the block
// directories of the prefetched levels) in one batched storage call. Every later read is
// two-phase over one ContentLoader. A FileReader is shared by the TZVReader that opened it and
// every level-range reader made from it, and lives until the last of them is deleted.
#pragma once

#include <memory>

#include "halvorn_pointcloud_format_tzv/directory_reader.h"
#include "halvorn_pointcloud_format_tzv/embedded_attributes.h"
#include "halvorn_pointcloud_format_tzv/geometry_reader.h"
#include "halvorn_pointcloud_format_tzv/point_cloud_reader.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::AttributeList;
using halvorn_pointcloud_model::Coordinate;
using halvorn_pointcloud_model::GridIndex;
using halvorn_pointcloud_model::PointCloudReader;

class FileReader {
 public:
  // Takes the container and the record over; the storage is not owned.
  FileReader(FileStorage* storage, const String& fileName, ContainerFile* container,
             FileRecord* record);
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  virtual ~FileReader();
  // Reads all headers of the file. A lazy open reads the block directories of the six coarsest
  // levels only. Raises when the file record's counts do not fit the container or a needed part
  // is missing. Returns the reader.
  virtual FileReader* open(bool lazy);
  // open with the block directories of the levels from `firstWithBlocks` on only; its lines are
  // those of open(lazy).
  FileReader* openFrom(int firstWithBlocks, bool lazy);
  virtual void close();
  virtual FileStorage* getFileStorage() const { return storage_; }
  virtual String getFileName() const { return fileName_; }
  virtual ContainerFile* getContainer() const { return container_; }
  virtual FileRecord* getFileRecord() const { return record_; }
  virtual int getLevelCount() const { return record_->getLevelCount(); }
  // Raise "Cannot get element index <level> in list of size <n>" for a level the file lacks.
  virtual DirectoryReader* getDirectoryReader(int level) const { return directories_->get(level); }
  virtual GeometryReader* getGeometryReader(int level) const { return geometries_->get(level); }
  virtual AList<EmbeddedAttributeReader*>* getAttributeReaders() const { return attributes_; }
  virtual AList<EmbeddedAttributeReader*>* getStaticAttributeReaders() const { return attributes_; }
  // A new list (the caller's; the attributes stay with their readers), in index order.
  virtual AList<PointAttribute*>* getAttributes() const;
  // The first reader whose attribute is named so, ignoring case; null when there is none.
  virtual EmbeddedAttributeReader* findAttributeReader(const String& name) const;

  // Reads the container ("TZV3") and the part "file" and opens the reader; null when the
  // container cannot be read. Raises "Container file '<name>' has no part 'file'" without it.
  static FileReader* openFile(FileStorage* storage, const String& fileName, bool lazy);

 private:
  FileStorage* storage_;
  String fileName_;
  ContainerFile* container_;
  FileRecord* record_;
  AList<DirectoryReader*>* directories_;
  AList<GeometryReader*>* geometries_;
  AList<EmbeddedAttributeReader*>* attributes_;
};

class TZVReader : public PointCloudReader {
 public:
  // Shares the file reader.
  TZVReader(std::shared_ptr<FileReader> fileReader, int levelOffset, int levelCount);
  ~TZVReader() override;

  void close() override;
  // "metricCellSize" (any case): a new Coordinate (metric cell size, 0, 0); else null.
  Coordinate* getProperty(const String& name) const override;
  FileStorage* getFileStorage() const override { return fileReader_->getFileStorage(); }
  String getFileName() const override { return fileReader_->getFileName(); }
  String getCRS() const override { return fileReader_->getFileRecord()->getCRS(); }
  // Of level 0.
  Bounds* getBounds() const override;
  AList<PointAttribute*>* getAttributes() const override { return fileReader_->getAttributes(); }
  // Of the attribute reader whose attribute has the given attribute's name (ignoring case).
  AttributeValue* getMinValue(const PointAttribute* attribute) const override;
  AttributeValue* getMaxValue(const PointAttribute* attribute) const override;
  int getLevelCount() const override { return fileReader_->getLevelCount(); }
  ALong getPointCount(int level) const override;
  Bounds* getLevelBounds(int level) const override;
  Grid* getBlockGrid(int level) const override;
  int getBlockSize() const override { return fileReader_->getFileRecord()->getBlockSize(); }
  Grid* getTileGrid(int level) const override;
  AList<BlockIndex*>* getBlocks(int level) const override;
  AList<BlockIndex*>* readBlocks(int level, ContentLoader* loader) override;
  AList<TileIndex*>* readTiles(const BlockIndex* block, ContentLoader* loader) override;
  AList<CloudPoint*>* readPoints(TileIndex* tile, ReadRequest* request,
                                 ContentLoader* loader) override;
  // Mask bits: 1 geometry, 2 colour, 4 intensity, 8 GPS time, 16 classification. With bit 2 on a
  // file without colours every point gets red 230, green 198, blue 13.
  PointData* readTile(TileIndex* tile, int maskBits, void* extra, ContentLoader* loader) override;
  // A reader of levels offset to offset + count - 1 of this one's, sharing the file reader.
  PointCloudReader* getLevelRange(int offset, int count) override;

  FileReader* getFileReader() const { return fileReader_.get(); }
  // The tile size along z of the level / 64.
  double getCellSize(int level) const;
  int getLevelOffset() const { return levelOffset_; }

  // Null when the file cannot be opened as a container.
  static TZVReader* open(FileStorage* storage, const String& fileName, bool lazy);
  // Over a container and record made by the caller (taken over), opened in full, but for the
  // block directories of the levels below `firstWithBlocks`, which are not read.
  static TZVReader* openParts(FileStorage* storage, const String& name, ContainerFile* container,
                              FileRecord* record, int firstWithBlocks = 0);
  static AttributeMask* makeAttributeMask(const FileReader* fileReader, const ReadRequest* request);
  // The run of count points of the tile from position `first` on: null while collecting, a new
  // list (the caller's) once loaded; points come from the request's pool when it has one.
  static AList<CloudPoint*>* readTilePoints(const FileReader* fileReader, ReadRequest* request,
                                            AttributeMask* mask, int level, TileIndex* tile,
                                            ALong first, int count, TileReadBuffer* buffers,
                                            ContentLoader* loader);
  // Registers (collecting) or takes into the buffers (loaded) the geometry, when the request
  // reads it, and the values of the mask's attributes of count points of the tile from `first`.
  static void requestTileData(const FileReader* fileReader, ReadRequest* request,
                              AttributeMask* mask, int level, TileIndex* tile, ALong first,
                              int count, TileReadBuffer* buffers, ContentLoader* loader);
  // The whole tile into the batch (once loaded).
  static void loadTile(const FileReader* fileReader, ReadRequest* request, AttributeMask* mask,
                       TileIndex* tile, TileReadBuffer* buffers, PointData* data,
                       ContentLoader* loader);

 private:
  const EmbeddedAttributeReader* readerOf(const PointAttribute* attribute) const;

  std::shared_ptr<FileReader> fileReader_;
  int levelOffset_;
  int levelCount_;
};

}  // namespace halvorn_pointcloud_format_tzv
