// SPDX-License-Identifier: GPL-2.0
/*
 * A software SPI controller for the test board, which has no SPI model.
 *
 * It registers bus 0 with one spidev child, so /dev/spidev0.0 is the
 * kernel's real spidev driver. It moves no bits: each transfer is recorded,
 * with the direction and level of the bus-select GPIO line at that moment,
 * and listed in /sys/kernel/debug/lane-spi/transfers, one line each:
 *
 *   n=1 select=out:1 mode=0 speed=1000000 bits=8 len=2 delay=0 cs_change=0 rx=yes tx=92 34
 *
 * Received bytes are 0x5a, so a reader can tell they came from here.
 */
#include <linux/debugfs.h>
#include <linux/gpio/consumer.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/seq_file.h>
#include <linux/spi/spi.h>

static int select_gpio = 68;
module_param(select_gpio, int, 0444);
MODULE_PARM_DESC(select_gpio, "GPIO line whose state is recorded with each transfer");

#define LANE_RECORDS 64
#define LANE_BYTES   16

struct lane_record {
	unsigned int n;
	int select_dir; /* 0 out, 1 in, negative: no such line */
	int select_value;
	u32 mode;
	u32 speed_hz;
	u8 bits_per_word;
	unsigned int len;
	u16 delay;
	u8 cs_change;
	bool has_rx;
	bool has_tx;
	u8 tx[LANE_BYTES];
};

static DEFINE_MUTEX(lane_lock);
static struct lane_record lane_records[LANE_RECORDS];
static unsigned int lane_count;

static struct platform_device *lane_pdev;
static struct spi_controller *lane_ctlr;
static struct dentry *lane_dir;

static void lane_read_select(struct lane_record *r)
{
	struct gpio_desc *desc = gpio_to_desc(select_gpio);

	r->select_dir = -1;
	r->select_value = -1;
	if (!desc)
		return;
	r->select_dir = gpiod_get_direction(desc);
	r->select_value = gpiod_get_raw_value_cansleep(desc);
}

static int lane_transfer_one(struct spi_controller *ctlr, struct spi_device *spi,
			     struct spi_transfer *xfer)
{
	struct lane_record *r;

	mutex_lock(&lane_lock);
	if (lane_count < LANE_RECORDS) {
		r = &lane_records[lane_count];
		memset(r, 0, sizeof(*r));
		r->n = ++lane_count;
		lane_read_select(r);
		r->mode = spi->mode;
		r->speed_hz = xfer->speed_hz;
		r->bits_per_word = xfer->bits_per_word;
		r->len = xfer->len;
		r->delay = xfer->delay.value;
		r->cs_change = xfer->cs_change;
		r->has_rx = xfer->rx_buf != NULL;
		r->has_tx = xfer->tx_buf != NULL;
		if (xfer->tx_buf)
			memcpy(r->tx, xfer->tx_buf, min_t(unsigned int, xfer->len, LANE_BYTES));
	}
	mutex_unlock(&lane_lock);

	if (xfer->rx_buf)
		memset(xfer->rx_buf, 0x5a, xfer->len);
	return 0;
}

static int lane_show(struct seq_file *s, void *unused)
{
	unsigned int i;

	mutex_lock(&lane_lock);
	for (i = 0; i < lane_count; i++) {
		const struct lane_record *r = &lane_records[i];
		const char *dir = r->select_dir == 0 ? "out" : r->select_dir == 1 ? "in" : "none";

		seq_printf(s,
			   "n=%u select=%s:%d mode=%u speed=%u bits=%u len=%u delay=%u "
			   "cs_change=%u rx=%s tx=%*ph\n",
			   r->n, dir, r->select_value, r->mode, r->speed_hz, r->bits_per_word,
			   r->len, r->delay, r->cs_change, r->has_rx ? "yes" : "no",
			   r->has_tx ? (int)min_t(unsigned int, r->len, LANE_BYTES) : 0, r->tx);
	}
	mutex_unlock(&lane_lock);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(lane);

static int __init lane_init(void)
{
	struct spi_board_info info = {
		.modalias = "dh2228fv", /* an id the spidev driver binds to */
		.max_speed_hz = 10000000,
		.bus_num = 0,
		.chip_select = 0,
		.mode = SPI_MODE_0,
	};
	int ret;

	lane_pdev = platform_device_register_simple("lane-spi", -1, NULL, 0);
	if (IS_ERR(lane_pdev))
		return PTR_ERR(lane_pdev);

	lane_ctlr = spi_alloc_master(&lane_pdev->dev, 0);
	if (!lane_ctlr) {
		ret = -ENOMEM;
		goto err_pdev;
	}
	lane_ctlr->bus_num = 0;
	lane_ctlr->num_chipselect = 1;
	lane_ctlr->mode_bits = SPI_CPOL | SPI_CPHA | SPI_CS_HIGH | SPI_LSB_FIRST;
	/* Any word size is accepted and recorded, so a wrong one shows. */
	lane_ctlr->bits_per_word_mask = SPI_BPW_RANGE_MASK(1, 32);
	lane_ctlr->max_speed_hz = 50000000;
	lane_ctlr->transfer_one = lane_transfer_one;

	ret = spi_register_controller(lane_ctlr);
	if (ret) {
		spi_controller_put(lane_ctlr);
		goto err_pdev;
	}
	if (!spi_new_device(lane_ctlr, &info)) {
		ret = -ENODEV;
		goto err_ctlr;
	}

	lane_dir = debugfs_create_dir("lane-spi", NULL);
	debugfs_create_file("transfers", 0444, lane_dir, NULL, &lane_fops);
	return 0;

err_ctlr:
	spi_unregister_controller(lane_ctlr);
err_pdev:
	platform_device_unregister(lane_pdev);
	return ret;
}

static void __exit lane_exit(void)
{
	debugfs_remove_recursive(lane_dir);
	spi_unregister_controller(lane_ctlr);
	platform_device_unregister(lane_pdev);
}

module_init(lane_init);
module_exit(lane_exit);
MODULE_DESCRIPTION("Recording software SPI controller for the test board");
MODULE_LICENSE("GPL");
